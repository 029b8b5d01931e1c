#!/usr/bin/env bash
# Instructions per channel sample of each function of the engine driver's run under qemu-user (see
# bench/insn_counts.sh for the run lengths and why their difference is exact): where a row of
# bench/insn_counts.sh spends them. Each function counts the blocks that start in it, so what the
# compiler inlined counts as its caller; "?" is every shared library (libm, libc).
#
# Usage: bench/insn_profile.sh ARCH BUILD_DIR [DRIVER ARGS...]
#   ARCH, BUILD_DIR as bench/insn_counts.sh; DRIVER ARGS default "run all --mode full" (the frame
#   count goes after them)
#   TOP  (environment) how many functions to print, default 25
# Prints "instructions_per_channel_sample share function", largest first, then the total.
set -euo pipefail
arch=${1:?arch (arm64, armhf or x86_64)}
build=${2:?build directory}
shift 2
args=("$@")
[[ ${#args[@]} -gt 0 ]] || args=(run all --mode full)
few=${FEW:-4096}
many=${MANY:-119296}
top=${TOP:-25}
me=insn_profile
source "$(dirname "$0")/qemu_run.sh"
driver="$build/tools/enginedriver"
[[ -x $driver ]] || { echo "insn_profile: no driver $driver (build the target enginedriver)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$work/p.so" "$(dirname "$0")/insn_profile_plugin.c"
# The frame count goes after "run STAGE" and before any option.
withFrames() { local n=$1; echo "${args[0]} ${args[1]} $n ${args[*]:2}"; }
nice -n 10 "${run[@]}" -plugin "$work/p.so,out=$work/a" "$driver" $(withFrames "$few") >/dev/null &
nice -n 10 "${run[@]}" -plugin "$work/p.so,out=$work/b" "$driver" $(withFrames "$many") >/dev/null
wait
awk -v n=$((2 * (many - few))) -v top="$top" '
  FNR == NR { a[$2] += $1; next }
  { d[$2] += $1 - a[$2]; total += $1 - a[$2] }
  END {
    for (s in d) if (d[s] != 0) printf "%.1f %.1f%% %s\n", d[s] / n, 100 * d[s] / total, s | "sort -g -r | head -n " top
    close("sort -g -r | head -n " top)
    printf "%.1f total\n", total / n
  }' "$work/a" "$work/b" | c++filt
