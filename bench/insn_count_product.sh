#!/usr/bin/env bash
# Instructions per second of 48 kHz stereo audio of the whole product in the states a user runs it in,
# counted by running the offline host's bench under qemu-user (or natively under qemu-x86_64) with the
# counting plugin of bench/insn_counts.sh, with the share of a 1.5 GHz core at one instruction per cycle.
# Each figure is the difference of a 1.5 s and a 0.5 s bench run, so start-up and warm-up cancel; it
# counts every thread of the process (the worker threads idle at these lengths). By hand only, never in CI.
#
# States (rows):
#   fresh       a new instance, nothing switched on, no take
#   designed    the chain LISTEN designed for a take, default front panel (low latency on)
#   full        the same with low latency off (the full engine)
#   rack        designed + gate, compressor, de-esser, room and limiter
#   everything  setting (c) of bench/RESULTS.md (bench/product_settings.sh)
# The designed states come from LISTEN on three generated takes (speech, sung, noisy speech; made by
# feno_bench_takes): `vsthost listen ... --save-chunk` on the native build, then `--load-chunk` under
# the emulator; a row over the takes prints their lowest and highest share.
#
# Usage: bench/insn_count_product.sh ARCH BUILD_DIR NATIVE_BUILD_DIR [ROW...]
#   ARCH              arm64 or armhf with BUILD_DIR a cross build, x86_64 with a native one; the
#                     targets vsthost and feno-vst built
#   NATIVE_BUILD_DIR  a native build with vsthost, feno-vst and feno_bench_takes (makes the states)
#   ROW               fresh designed full rack everything (default all)
#   STATES            (environment) a directory that keeps the takes and states between runs
# Prints "ARCH ROW instructions_per_second_of_audio share" per row.
set -euo pipefail
arch=${1:?arch (arm64, armhf or x86_64)}
build=${2:?build directory}
native=${3:?native build directory}
shift 3
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(fresh designed full rack everything)
me=insn_count_product
source "$(dirname "$0")/qemu_run.sh"
plugin_so="$build/feno-vst-$arch.so"
host="$build/tools/vsthost"
[[ -x $host && -f $plugin_so ]] || { echo "$me: build vsthost and feno-vst in $build" >&2; exit 1; }
native_so=$(ls "$native"/feno-vst-*.so | head -1)
source "$(dirname "$0")/product_settings.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
states=${STATES:-$work/states}
mkdir -p "$states"
"${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$work/count.so" "$(dirname "$0")/insn_count_plugin.c"

takes=(speech sung noisy)
needs_takes=0
for r in "${rows[@]}"; do [[ $r == designed || $r == full || $r == rack ]] && needs_takes=1; done
if ((needs_takes)); then
  [[ -f $states/noisy.wav ]] || "$native/bench/feno_bench_takes" "$states"
  for t in "${takes[@]}"; do
    [[ -f $states/$t.chunk ]] && continue
    # LISTEN runs at real time (its worker threads keep wall-clock time); the three side by side.
    "$native/tools/vsthost" listen "$native_so" "$states/$t.wav" --timeout 300 --save-chunk "$states/$t.chunk" \
      >"$states/$t.listen.log" 2>&1 &
  done
  wait
  for t in "${takes[@]}"; do
    [[ -f $states/$t.chunk ]] || { echo "$me: LISTEN on $t failed (see $states/$t.listen.log)" >&2; exit 1; }
  done
fi

# Instructions per second of audio of one state: the difference of the two bench lengths.
count() {
  local tag=$1
  shift
  for s in 0.5 1.5; do
    nice -n 10 "${run[@]}" -plugin "$work/count.so,out=$work/$tag.$s" "$host" bench --runs 1 --warmup 2 \
      --seconds "$s" "$plugin_so" "$@" >/dev/null 2>&1 &
  done
  wait
  awk -v a="$(cat "$work/$tag.0.5")" -v b="$(cat "$work/$tag.1.5")" 'BEGIN { printf "%.6g\n", b - a }'
}
# The figures of a row as "ARCH ROW LOW[-HIGH] SHARE[-SHARE]".
report() {
  local row=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v arch="$arch" -v row="$row" '
    { v[NR] = $1 } END {
      lo = v[1]; hi = v[NR]
      if (NR == 1) printf "%s %s %.4g %.1f%%\n", arch, row, lo, lo / 1.5e9 * 100
      else printf "%s %s %.4g-%.4g %.1f-%.1f%%\n", arch, row, lo, hi, lo / 1.5e9 * 100, hi / 1.5e9 * 100 }'
}
typical_rack=(--set s_suite_on=norm:1)
for m in gate comp de room lim; do typical_rack+=(--set "s_${m}_on=norm:1"); done

for row in "${rows[@]}"; do
  case $row in
    fresh) report fresh "$(count fresh)" ;;
    everything) report everything "$(count everything "${everything[@]}")" ;;
    designed | full | rack)
      figures=()
      for t in "${takes[@]}"; do
        opts=(--load-chunk "$states/$t.chunk")
        [[ $row == full ]] && opts+=(--set low_latency=norm:0)
        [[ $row == rack ]] && opts+=("${typical_rack[@]}")
        figures+=("$(count "$row-$t" "${opts[@]}")")
      done
      report "$row" "${figures[@]}"
      ;;
    *) echo "$me: unknown row $row" >&2; exit 2 ;;
  esac
done
