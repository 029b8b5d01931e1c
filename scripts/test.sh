#!/usr/bin/env bash
# What CI runs: the native Release build and every test but the slow and long ones (long: whole takes
# designed in every style); the tests but the heavy ones under ASan+UBSan, and the shell suites that
# drive its threads under TSan in the 32-bit edition; both ARM builds with every test area run under
# qemu-user (tests labelled "timing", "heavy", "long" or "slow" left out there: emulation stretches the
# worker threads' time and makes the heaviest numeric cases take minutes; armhf runs the shell's tests in
# the 32-bit edition too); a smoke test of each ARM plug-in in the offline host, the host scanners and a
# minute of each fuzz harness (when clang is installed). Each stage prints its time.
#
# ./scripts/test.sh --full instead runs every test natively, the labels CI leaves out too (slow, long,
# heavy, timing): the native Release build and one ctest run of everything (the weekly run).
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
case ${1:-} in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
esac
if ((full)); then ./scripts/deps.sh; else
  ./scripts/deps.sh --cross
  # clang for the fuzz stage; without it (no network) that stage says it was skipped
  ./scripts/deps.sh --fuzz || echo "== clang could not be installed: the fuzz stage will be skipped"
fi
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

# Every stage prints its time when it ends, and the run its total, also when a stage fails: an EXIT
# trap closes the stage that was running and names the stages that never started.
stages=("native Release" "native ASan+UBSan" "native TSan, 32-bit edition" "cross arm64" "cross armhf"
  "host scanners" "fuzz")
((full)) && stages=("native Release, every label")
run_start=$SECONDS
stage_name=""
stage_start=$SECONDS
started=()
skipped=()
stage() {
  if [[ -n $stage_name ]]; then printf '== %s: %d s\n' "$stage_name" $((SECONDS - stage_start)); fi
  stage_name=$1
  stage_start=$SECONDS
  started+=("$1")
  echo "== $stage_name"
}
# A stage that cannot run here: it counts as skipped, with the reason.
skip() {
  echo "== $stage_name skipped: $1"
  skipped+=("$stage_name ($1)")
}
finish() {
  local status=$?
  if [[ -n $stage_name ]]; then
    if ((status == 0)); then printf '== %s: %d s\n' "$stage_name" $((SECONDS - stage_start))
    else printf '== %s: FAILED after %d s\n' "$stage_name" $((SECONDS - stage_start)); fi
  fi
  local not_run=() s t seen
  for s in "${stages[@]}"; do
    seen=0
    for t in "${started[@]}"; do [[ $t == "$s"* ]] && seen=1; done
    ((seen)) || not_run+=("$s")
  done
  ((${#skipped[@]})) && printf '== skipped: %s\n' "${skipped[@]}"
  ((${#not_run[@]})) && printf '== not run, after the failure: %s\n' "${not_run[@]}"
  if ((status == 0)); then printf '== all stages passed in %d s\n' $((SECONDS - run_start))
  else printf '== failed after %d s in all\n' $((SECONDS - run_start)); fi
}
trap finish EXIT

if ((full)); then
  stage "native Release, every label (slow, long, heavy and timing too)"
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j "$jobs"
  ctest --test-dir build/release -j "$jobs" --timeout 3600
  exit 0
fi

# Each build but the native Release one compiles only the test files its run can reach: left_out
# holds the labels its ctest leaves out, and FENO_TESTS_LEFT_OUT tells the build (tests/CMakeLists.txt).
# The native Release build compiles every test file, the slow and long ones too.
# Every build here is a unity build (FENO_UNITY, on by default): each target compiles its files in
# batches, one compiler run per batch, which is most of what a cold build on two cores saves.
stage "native Release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" -LE 'slow|long' --timeout 900

# The sanitizer builds keep line tables only (-g1): a report still names function, file and line, and
# the build takes less than half the time full debug information costs.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

stage "native ASan+UBSan"
left_out="slow;long;heavy"
cmake -S . -B build/asan -G Ninja "${sanitizer_flags[@]}" -DFENO_SANITIZE=ON -DFENO_BUILD_BENCH=OFF \
  "-DFENO_TESTS_LEFT_OUT=$left_out" >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" -LE "${left_out//;/|}" --timeout 1800

# The shell's threads are the same in both editions: TSan runs the suites that drive them (the audio
# thread beside the housekeeping and analysis threads and the host, hand-overs, closes and unloads) in the
# forced 32-bit edition, whose rules the native Release stage would otherwise not see (armhf runs every
# shell suite in it, emulated). Takes analysed and designed on the live threads take minutes under TSan:
# one of them (a speech take, every style designed) runs here for the process-wide design mutex, the rest
# natively and under ASan.
stage "native TSan, 32-bit edition: the shell's threads (audio, housekeeping, analysis, host)"
left_out="slow;long;heavy"
cmake -S . -B build/tsan -G Ninja "${sanitizer_flags[@]}" -DFENO_TSAN=ON -DFENO_EDITION=32 \
  -DFENO_BUILD_BENCH=OFF "-DFENO_TESTS_LEFT_OUT=$left_out" >/dev/null
cmake --build build/tsan -j "$jobs" --target feno_shell_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -LE "${left_out//;/|}" --timeout 1800 \
  -R '^shell\.((AudioPath|Concurrency|HandOver|Housekeeping|HousekeepingPass|Lifecycle|Listen|ListenLive|LoudnessMatchLive|Composer|DesignMode|Entry|EntryPoint|TopClass|StateRoundTrip|PresetChoicesLive)\.|TakeFlow\.SpeechTakeIsAnalysedPublishedAndEveryStyleDesigned$)'


for arch in arm64 armhf; do
  case $arch in
    arm64) tc=cmake/aarch64-linux-gnu.cmake ;;
    armhf) tc=cmake/arm-linux-gnueabihf.cmake ;;
  esac
  stage "cross $arch: build, every test area under qemu-user, smoke test"
  left_out="slow;timing;heavy;long"
  # The tests run through the toolchain's CMAKE_CROSSCOMPILING_EMULATOR (qemu-user with the cross
  # packages' sysroot); the shell tests still run one at a time (their RUN_SERIAL property).
  cmake -S . -B "build/$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$tc \
    -DFENO_CROSS_TESTS=ON -DFENO_BUILD_BENCH=OFF "-DFENO_TESTS_LEFT_OUT=$left_out" >/dev/null
  cmake --build "build/$arch" -j "$jobs"
  ctest --test-dir "build/$arch" -j "$jobs" -LE "${left_out//;/|}" --timeout 1800
  if [[ -x scripts/smoke.sh ]]; then
    ./scripts/smoke.sh "build/$arch" "$arch"
  fi
done
# ---- host scanners: Debian's Qtractor, MusE and Ardour scan the native plug-in (30 scans each). The
# packages are large and come from the network: without them the stage is skipped, saying why.
stage "host scanners"
if ./scripts/deps.sh --scanners; then
  ./scripts/scanners.sh "$(ls build/release/feno-vst-*.so | head -n1)" 30
else
  skip "qtractor, muse and ardour could not be installed"
fi

# ---- fuzz: each coverage-guided harness for 60 s from its committed seeds (clang with ASan, UBSan and
# libFuzzer; only the harnesses are built). The found inputs replay in every stage's ctest run above.
# scripts/deps.sh --fuzz (above) installs clang and its fuzzer runtime; where that failed the stage is
# skipped, saying why.
# Each harness is one process on one core: as many run at once as there are cores (the three take two
# rounds on two cores), each still for its full 60 s; their reports follow in order once all ended.
stage "fuzz"
if ./scripts/fuzz.sh --check; then
  FUZZ_JOBS=$jobs ./scripts/fuzz.sh --build build/fuzz
  fuzz_status=0
  printf '%s\n' take state host_calls | FUZZ_BUILT=1 xargs -P "$jobs" -I '{}' \
    sh -c './scripts/fuzz.sh "$1" 60 build/fuzz >"build/fuzz/run-$1.out" 2>&1' sh '{}' || fuzz_status=$?
  for harness in take state host_calls; do cat "build/fuzz/run-$harness.out"; done
  if ((fuzz_status != 0)); then echo "== fuzz: a harness found a fault (above)" >&2; exit 1; fi
else
  skip "clang or its fuzzer runtime is not installed"
fi
