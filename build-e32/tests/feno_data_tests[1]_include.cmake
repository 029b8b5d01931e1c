if(EXISTS "/work/wt/s6/build-e32/tests/feno_data_tests")
  if(NOT EXISTS "/work/wt/s6/build-e32/tests/feno_data_tests[1]_tests.cmake" OR
     NOT "/work/wt/s6/build-e32/tests/feno_data_tests[1]_tests.cmake" IS_NEWER_THAN "/work/wt/s6/build-e32/tests/feno_data_tests" OR
     NOT "/work/wt/s6/build-e32/tests/feno_data_tests[1]_tests.cmake" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    include("/usr/share/cmake-3.25/Modules/GoogleTestAddTests.cmake")
    gtest_discover_tests_impl(
      TEST_EXECUTABLE [==[/work/wt/s6/build-e32/tests/feno_data_tests]==]
      TEST_EXECUTOR [==[]==]
      TEST_WORKING_DIR [==[/work/wt/s6/build-e32/tests]==]
      TEST_EXTRA_ARGS [==[]==]
      TEST_PROPERTIES [==[TIMEOUT;600]==]
      TEST_PREFIX [==[data.]==]
      TEST_SUFFIX [==[]==]
      TEST_FILTER [==[]==]
      NO_PRETTY_TYPES [==[FALSE]==]
      NO_PRETTY_VALUES [==[FALSE]==]
      TEST_LIST [==[feno_data_tests_TESTS]==]
      CTEST_FILE [==[/work/wt/s6/build-e32/tests/feno_data_tests[1]_tests.cmake]==]
      TEST_DISCOVERY_TIMEOUT [==[60]==]
      TEST_XML_OUTPUT_DIR [==[]==]
    )
  endif()
  include("/work/wt/s6/build-e32/tests/feno_data_tests[1]_tests.cmake")
else()
  add_test(feno_data_tests_NOT_BUILT feno_data_tests_NOT_BUILT)
endif()
