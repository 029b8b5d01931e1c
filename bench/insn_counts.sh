#!/usr/bin/env bash
# Instructions per channel sample of every chain stage and of the whole engine in each mode on arm64
# and armhf (and x86_64, on the native build, for a column counted the same way), counted by running the cross-built engine driver under qemu-user with a small counting
# plugin (bench/insn_count_plugin.c, built here with the host's C compiler): each translated block adds
# its instruction count to a counter every time it runs, so the emulator keeps its normal speed. Each
# figure is the difference of two run lengths, so the start-up (prepare, the take's generation) cancels.
# The two runs of a row go side by side under nice (two emulators at a time, no more). Runs by hand,
# never in CI.
#
# Usage: bench/insn_counts.sh ARCH BUILD_DIR [ROW...]
#   ARCH       arm64 or armhf with BUILD_DIR a cross build, or x86_64 with a native build; the target
#              enginedriver built
#   ROW        stage:NAME (enginedriver list), engine:light, engine:low, op:clear_modules_192k,
#              op:apply_settings_moving; default every row
#   FEW, MANY  (environment) the two run lengths in frames, default 4096 and 119296: 115200 frames
#              apart, which is eight whole 300 ms syllables of the speech-like take (voice and pause
#              alike, as the x86_64 benchmarks loop it), 225 whole spectral hops and 450 whole 256-frame
#              pieces, all inside the take's first pass. Counts do not vary from run to run, so the
#              difference is exact.
#   COUNTER    (environment) "log" counts with the emulator's own execution log instead (one
#              instruction per block, every block logged, counted through a pipe): about a hundred
#              times slower; a cross-check of the plugin.
# Prints one line per row: "ROW instructions_per_channel_sample" (per call for op: rows).
# bench/PERFORMANCE.md holds the table.
set -euo pipefail
arch=${1:?arch (arm64, armhf or x86_64)}
build=${2:?cross build directory}
shift 2
few=${FEW:-4096}
many=${MANY:-119296}
counter=${COUNTER:-plugin}
me=insn_counts
source "$(dirname "$0")/qemu_run.sh"
driver="$build/tools/enginedriver"
[[ -x $driver ]] || { echo "insn_counts: no driver $driver (build the target enginedriver)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $counter in
  plugin)
    plugin="$work/insn_count_plugin.so"
    "${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$plugin" "$(dirname "$0")/insn_count_plugin.c"
    ;;
  log)
    # Debian's qemu 7.2 spells it -singlestep; later versions -one-insn-per-tb.
    if "${run[0]}" -h | grep -q -- '-one-insn-per-tb'; then onestep=-one-insn-per-tb; else onestep=-singlestep; fi
    ;;
  *) echo "insn_counts: unknown COUNTER $counter" >&2; exit 2 ;;
esac

# Executed guest instructions of one driver run, written to the file $1.
count() {
  local out=$1
  shift
  if [[ $counter == plugin ]]; then
    nice -n 10 "${run[@]}" -plugin "$plugin,out=$out" "$driver" "$@" >/dev/null
  else
    local fifo="$out.fifo"
    rm -f "$fifo"
    mkfifo "$fifo"
    grep -c '^Trace' <"$fifo" >"$out" &
    local reader=$!
    nice -n 10 "${run[@]}" "$onestep" -d exec,nochain -D "$fifo" "$driver" "$@" >/dev/null
    wait "$reader" || true
  fi
}
# The two counts of a row side by side; prints (b - a) / $1 for the driver arguments "$@ A" and "$@ B".
difference() {
  local divisor=$1 a=$2 b=$3
  shift 3
  count "$work/a" "$@" "$a" &
  local first=$!
  count "$work/b" "$@" "$b"
  wait "$first"
  awk -v a="$(cat "$work/a")" -v b="$(cat "$work/b")" -v n="$divisor" 'BEGIN { printf "%.1f\n", (b - a) / n }'
}
# Instructions per channel sample (stereo) between the two run lengths.
perSample() { difference $((2 * (many - few))) "$few" "$many" "$@"; }
# Instructions per call of an audio-thread operation (100 against 20 calls).
perCall() { difference 80 20 100 op "$1"; }

rows=("$@")
if [[ ${#rows[@]} -eq 0 ]]; then
  for stage in $("${run[@]}" "$driver" list); do rows+=("stage:$stage"); done
  rows+=(engine:light engine:low op:clear_modules_192k op:apply_settings_moving)
fi
for row in "${rows[@]}"; do
  name=${row#*:}
  case $row in
    stage:*) echo "$row $(perSample run "$name")" ;;  # "run STAGE FRAMES": the length goes last
    engine:*) echo "$row $(perSample run all --mode "$name")" ;;
    op:*) echo "$row $(perCall "$name")" ;;
    *) echo "insn_counts: unknown row $row" >&2; exit 2 ;;
  esac
done
