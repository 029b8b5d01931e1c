# CMake generated Testfile for 
# Source directory: /work/wt/s6/bench
# Build directory: /work/wt/s6/build-e32/bench
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
