# CMake generated Testfile for 
# Source directory: /work/wt/s6
# Build directory: /work/wt/s6/build-e32
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("tools")
subdirs("tests")
subdirs("bench")
