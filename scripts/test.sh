#!/usr/bin/env bash
# What CI runs: native Release build and tests, the shell tests in the 32-bit edition and under TSan,
# the tests again under ASan+UBSan, then both ARM plug-ins cross-built and smoke-tested under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --cross
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== native Release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" -LE slow --timeout 900

echo "== native 32-bit edition (the shell's edition rules)"
cmake -S . -B build/edition32 -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENO_EDITION=32 -DFENO_BUILD_BENCH=OFF >/dev/null
cmake --build build/edition32 -j "$jobs" --target feno_shell_tests
ctest --test-dir build/edition32 -R '^shell\.' --timeout 900

echo "== native ASan+UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENO_SANITIZE=ON \
  -DFENO_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" -LE slow --timeout 1800

echo "== native TSan (the shell's threads: audio, housekeeping, analysis, host)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENO_TSAN=ON -DFENO_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target feno_shell_tests
# The start-failure test counts the process's threads, and TSan adds one of its own.
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -R '^shell\.' -E 'CannotStart' --timeout 900

for arch in arm64 armhf; do
  case $arch in
    arm64) tc=cmake/aarch64-linux-gnu.cmake ;;
    armhf) tc=cmake/arm-linux-gnueabihf.cmake ;;
  esac
  echo "== cross $arch"
  cmake -S . -B "build/$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$tc \
    -DFENO_BUILD_TESTS=OFF -DFENO_BUILD_BENCH=OFF >/dev/null
  cmake --build "build/$arch" -j "$jobs"
  if [[ -x scripts/smoke.sh ]]; then
    ./scripts/smoke.sh "build/$arch" "$arch"
  fi
done

# ---- host scanners: Debian's Qtractor, MusE and Ardour scan the native plug-in (30 scans each). The
# packages are large and come from the network: without them the stage is skipped, saying why.
echo "== host scanners"
if ./scripts/deps.sh --scanners; then
  ./scripts/scanners.sh "$(ls build/release/feno-vst-*.so | head -n1)" 30
else
  echo "== host scanners skipped: qtractor, muse and ardour could not be installed"
fi

echo "== all stages passed"
