#!/usr/bin/env bash
# Runs one coverage-guided fuzz harness for a number of seconds:
#   scripts/fuzz.sh NAME SECONDS [BUILD_DIR]     NAME: state, host_calls or take
#   scripts/fuzz.sh --check                      whether clang and its fuzzer runtime are installed
#   scripts/fuzz.sh --build [BUILD_DIR]          only build every harness (so that several can then run
#                                                at once, each with BUILD_DIR and FUZZ_BUILT=1)
# Builds only that harness with clang (ASan, UBSan, libFuzzer) in BUILD_DIR (build/fuzz), starts from
# the committed seeds (tests/fuzz/corpus/NAME, copied to a working corpus in the build directory so
# the run's own finds do not land in the sources) and the chunk-tag dictionary, and prints the
# executions per second and the edges covered at the end. A finding is written to BUILD_DIR/findings/NAME;
# commit it under tests/fuzz/regressions/NAME once fixed, where the normal tests replay it.
# Exit status: 0 no finding, 1 a finding, 2 usage, 3 clang or its fuzzer runtime missing.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-}
seconds=${2:-}
build=${3:-build/fuzz}
# clang answers a bare file name for a runtime it does not have.
if ! command -v clang++ >/dev/null ||
   [[ ! -f $(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a") ]]; then
  echo "fuzz: clang++ or its fuzzer runtime is not installed (scripts/deps.sh --fuzz)" >&2
  exit 3
fi
if [[ $name == --check ]]; then exit 0; fi
harnesses=(fuzz_state fuzz_host_calls fuzz_take)
if [[ $name == --build ]]; then build=${2:-build/fuzz}; fi
if [[ $name != --build && ( -z $name || -z $seconds || ! -f tests/fuzz/${name}_fuzz.cpp ) ]]; then
  echo "usage: scripts/fuzz.sh state|host_calls|take SECONDS [BUILD_DIR] | --build [BUILD_DIR]" >&2
  exit 2
fi
if [[ ! -f $build/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DFENO_FUZZ=ON >/dev/null
fi
if [[ $name == --build ]]; then
  cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "${harnesses[@]}"
  exit 0
fi
# Runs started beside each other share the build made before them (--build): two builds in one
# directory at once would tread on each other.
if [[ ${FUZZ_BUILT:-0} != 1 ]]; then
  cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target "fuzz_$name"
fi

work="$build/corpus/$name"
findings="$build/findings/$name"
mkdir -p "$work" "$findings"
if [[ -d tests/fuzz/corpus/$name ]]; then cp -n tests/fuzz/corpus/$name/* "$work"/ 2>/dev/null || true; fi
if [[ -d tests/fuzz/regressions/$name ]]; then cp -n tests/fuzz/regressions/$name/* "$work"/ 2>/dev/null || true; fi
# A take input analyses and designs seconds of audio: it gets a longer limit per input and more memory.
timeout=25
rss=2560
if [[ $name == take ]]; then timeout=120; rss=4096; fi
log="$build/fuzz-$name.log"
set +e
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/tests/fuzz/fuzz_$name" "$work" -dict=tests/fuzz/chunk.dict -max_total_time="$seconds" \
  -timeout=$timeout -rss_limit_mb=$rss -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$findings/" 2>&1 | tee "$log" | grep -E '^#[0-9]+ +(pulse|DONE|NEW)|^==[0-9]+==|fuzz finding|SUMMARY|stat::' | tail -n 40
status=${PIPESTATUS[0]}
set -e
# The last status line: executions, edges ("cov") and the rate.
grep -E '^#[0-9]+' "$log" | tail -n1 || true
if ((status != 0)); then
  echo "fuzz: $name found a fault; the input is in $findings/ (log: $log)" >&2
  exit 1
fi
echo "fuzz: $name ran ${seconds} s with no finding"
