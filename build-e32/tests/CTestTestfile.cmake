# CMake generated Testfile for 
# Source directory: /work/wt/s6/tests
# Build directory: /work/wt/s6/build-e32/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/s6/build-e32/tests/feno_analysis_tests[1]_include.cmake")
include("/work/wt/s6/build-e32/tests/feno_data_tests[1]_include.cmake")
include("/work/wt/s6/build-e32/tests/feno_engine_tests[1]_include.cmake")
include("/work/wt/s6/build-e32/tests/feno_platform_tests[1]_include.cmake")
include("/work/wt/s6/build-e32/tests/feno_rack_tests[1]_include.cmake")
include("/work/wt/s6/build-e32/tests/feno_shell_tests[1]_include.cmake")
add_test([=[tools.vsthost_smoke]=] "/work/wt/s6/build-e32/tools/vsthost" "smoke" "/work/wt/s6/build-e32/feno-vst-x86_64.so" "--strict")
set_tests_properties([=[tools.vsthost_smoke]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/wt/s6/tests/CMakeLists.txt;58;add_test;/work/wt/s6/tests/CMakeLists.txt;0;")
