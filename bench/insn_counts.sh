#!/usr/bin/env bash
# Instructions per channel sample of every chain stage and of the whole engine in each mode on arm64
# and armhf, counted by running the cross-built engine driver under qemu-user with one instruction
# per translation block and every block's execution logged (no chaining), the log read through a pipe
# and counted there, never written to disk. Each figure is the difference of two run lengths, so the
# start-up (prepare, designs, the take's generation) cancels. Runs by hand, never in CI (each count
# takes seconds to a minute under the emulator).
#
# Usage: bench/insn_counts.sh ARCH BUILD_DIR [ROW...]
#   ARCH       arm64 or armhf; BUILD_DIR a cross build with the target enginedriver built
#   ROW        stage:NAME (enginedriver list), engine:light, engine:low, op:clear_modules_192k,
#              op:apply_settings_moving; default every row
#   FEW, MANY  (environment) the two run lengths in frames, default 2048 and 4096: four spectral
#              hops and eight 256-frame pieces apart. Instruction counts do not vary from run to
#              run, so a short difference of whole hops is exact.
# Prints one line per row: "ROW instructions_per_channel_sample" (per call for op: rows).
# bench/PERFORMANCE.md holds the table.
set -euo pipefail
arch=${1:?arch (arm64 or armhf)}
build=${2:?cross build directory}
shift 2
few=${FEW:-2048}
many=${MANY:-4096}
case $arch in
  arm64) run=(qemu-aarch64 -L /usr/aarch64-linux-gnu) ;;
  armhf) run=(qemu-arm -L /usr/arm-linux-gnueabihf) ;;
  *) echo "insn_counts: unknown arch $arch" >&2; exit 2 ;;
esac
driver="$build/tools/enginedriver"
[[ -x $driver ]] || { echo "insn_counts: no driver $driver (build the target enginedriver)" >&2; exit 1; }
# Debian's qemu 7.2 spells it -singlestep; later versions -one-insn-per-tb.
if "${run[0]}" -h | grep -q -- '-one-insn-per-tb'; then onestep=-one-insn-per-tb; else onestep=-singlestep; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Executed guest instructions of one driver run.
count() {
  local fifo="$work/log" out="$work/count"
  rm -f "$fifo"
  mkfifo "$fifo"
  grep -c '^Trace' <"$fifo" >"$out" &
  local reader=$!
  "${run[@]}" "$onestep" -d exec,nochain -D "$fifo" "$driver" "$@" >/dev/null
  wait "$reader" || true
  cat "$out"
}
# Instructions per channel sample (stereo) between the two run lengths.
perSample() {
  local a b
  a=$(count "$@" "$few")
  b=$(count "$@" "$many")
  awk -v a="$a" -v b="$b" -v n=$((2 * (many - few))) 'BEGIN { printf "%.1f\n", (b - a) / n }'
}
# Instructions per call of an audio-thread operation (100 against 20 calls).
perCall() {
  local a b
  a=$(count op "$1" 20)
  b=$(count op "$1" 100)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.0f\n", (b - a) / 80 }'
}

rows=("$@")
if [[ ${#rows[@]} -eq 0 ]]; then
  for stage in $("${run[@]}" "$driver" list); do rows+=("stage:$stage"); done
  rows+=(engine:light engine:low op:clear_modules_192k op:apply_settings_moving)
fi
for row in "${rows[@]}"; do
  name=${row#*:}
  case $row in
    stage:*) echo "$row $(perSample run "$name")" ;;  # "run STAGE FRAMES": perSample appends FRAMES
    engine:*) echo "$row $(perSample run all --mode "$name")" ;;
    op:*) echo "$row $(perCall "$name")" ;;
    *) echo "insn_counts: unknown row $row" >&2; exit 2 ;;
  esac
done
