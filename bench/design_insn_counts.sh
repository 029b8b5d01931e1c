#!/usr/bin/env bash
# Instructions of the design of a generated speech take on arm64 or armhf (or x86_64, on a native build),
# counted by running the cross-built design driver under qemu-user with the counting plugin of
# bench/insn_counts.sh, and the seconds they take on a 1.5 GHz Cortex-A72 at one instruction per cycle.
# Each row is the difference of two driver runs that stop at successive steps, so the start-up and the
# take's generation cancel:
#   analysis   the analysis, tone profile and excerpt of the take      (analysis - take)
#   chosen     the chosen style's design, three tone passes             (chosen - analysis)
#   all five   the chosen style and the four others, two passes each    (all - analysis)
# armhf designs in light mode (no spectral stage), as the product there always does; arm64 and x86_64
# in full mode, or light with LIGHT=1. Counts do not vary from run to run. The 90 s all-five run takes
# many minutes under the emulator. Runs by hand, never in CI; bench/PERFORMANCE.md holds the table.
#
# Usage: bench/design_insn_counts.sh ARCH BUILD_DIR [SECONDS...]
#   ARCH       arm64 or armhf with BUILD_DIR a cross build, or x86_64 with a native one; the target
#              designdriver built; espeak-ng on the PATH
#   SECONDS    take lengths, default 30 90
#   JOBS       (environment) emulators at a time, default 2
# Prints a markdown table row per length and step.
set -euo pipefail
arch=${1:?arch (arm64, armhf or x86_64)}
build=${2:?build directory}
shift 2
lengths=("$@")
[[ ${#lengths[@]} -gt 0 ]] || lengths=(30 90)
jobs=${JOBS:-2}
me=design_insn_counts
source "$(dirname "$0")/qemu_run.sh"
driver="$build/tools/designdriver"
[[ -x $driver ]] || { echo "$me: no driver $driver (build the target designdriver)" >&2; exit 1; }
mode=()
if [[ $arch == armhf || ${LIGHT:-0} == 1 ]]; then mode=(--light); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plugin="$work/insn_count_plugin.so"
"${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$plugin" "$(dirname "$0")/insn_count_plugin.c"

# Every run in the background, at most $jobs at once; the longest (all five) start first.
steps=(all chosen analysis take)
for step in "${steps[@]}"; do
  for s in "${lengths[@]}"; do
    while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n; done
    nice -n 10 "${run[@]}" -plugin "$plugin,out=$work/$step.$s" "$driver" "$step" "$s" "${mode[@]}" \
      >"$work/$step.$s.log" &
  done
done
wait
for s in "${lengths[@]}"; do
  for step in "${steps[@]}"; do
    [[ -s $work/$step.$s ]] || { echo "$me: run $step $s s failed" >&2; exit 1; }
  done
done

label=$arch
[[ ${#mode[@]} -eq 0 ]] || label="$arch (light)"
echo "| target | take | step | instructions | s at 1.5 GHz, IPC 1 |"
echo "|---|---|---|---|---|"
for s in "${lengths[@]}"; do
  awk -v label="$label" -v s="$s" -v take="$(cat "$work/take.$s")" -v an="$(cat "$work/analysis.$s")" \
      -v ch="$(cat "$work/chosen.$s")" -v all="$(cat "$work/all.$s")" 'BEGIN {
    row("analysis", an - take); row("chosen", ch - an); row("all five", all - an)
  }
  function row(name, n) { printf "| %s | %s s | %s | %.2fe9 | %.1f |\n", label, s, name, n / 1e9, n / 1.5e9 }'
done
