#!/usr/bin/env bash
# Instructions per second of 48 kHz stereo audio of each function of the plug-in in `vsthost bench`
# under qemu-user: where a row of bench/insn_count_product.sh goes. bench/insn_profile.sh cannot see
# inside the plug-in (qemu names only the host's own symbols), so blocks are counted by address and
# mapped onto the plug-in's symbols at the address its file was mapped to (read from a short -strace
# run; qemu-user maps alike from run to run). Each function counts the blocks that start in it, so what
# the compiler inlined counts as its caller. The difference of a 1.5 s and a 0.5 s run, as the product
# table. By hand only, never in CI.
#
# Usage: bench/insn_profile_vst.sh ARCH BUILD_DIR [BENCH OPTIONS...]
#   ARCH, BUILD_DIR as bench/insn_count_product.sh (vsthost and feno-vst built); BENCH OPTIONS go to
#   `vsthost bench` after the plug-in (e.g. --load-chunk FILE, --set KEY=norm:1); none: a fresh instance
#   TOP  (environment) how many functions to print, default 30
# Prints "M_instructions_per_s share function", largest first, then the total and its share of a
# 1.5 GHz core at one instruction per cycle. "<outside>" is every other library (libm, libc).
set -euo pipefail
arch=${1:?arch (arm64 or armhf)}
build=${2:?build directory}
shift 2
me=insn_profile_vst
source "$(dirname "$0")/qemu_run.sh"
plugin_so="$build/feno-vst-$arch.so"
host="$build/tools/vsthost"
[[ -x $host && -f $plugin_so ]] || { echo "$me: build vsthost and feno-vst in $build" >&2; exit 1; }
case $arch in
  arm64) nm=aarch64-linux-gnu-nm ;;
  armhf) nm=arm-linux-gnueabihf-nm ;;
  *) echo "$me: ARM targets only" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$work/a.so" "$(dirname "$0")/insn_addr_vst_plugin.c"

# Where the plug-in's file starts: the mapping of offset 0 of the descriptor its openat returned.
"${run[@]}" -strace "$host" bench --runs 1 --warmup 0 --seconds 0.01 "$plugin_so" "$@" 2>"$work/strace" >/dev/null || true
base=$(awk -v so="$(basename "$plugin_so")" '
  index($0, "openat") && index($0, so) { n = split($0, p, " = "); fd = p[n] + 0; want = 1; next }
  want && index($0, "mmap") && index($0, "," fd ",0)") { n = split($0, p, " = "); print p[n]; exit }' "$work/strace")
[[ -n $base ]] || { echo "$me: could not find where the plug-in was mapped" >&2; exit 1; }

for s in 0.5 1.5; do
  nice -n 10 "${run[@]}" -plugin "$work/a.so,out=$work/$s" "$host" bench --runs 1 --warmup 2 --seconds "$s" \
    "$plugin_so" "$@" >/dev/null 2>&1 &
done
wait
"$nm" -C --defined-only -n "$plugin_so" | awk '$2 ~ /^[tTwW]$/' >"$work/syms"
python3 - "$work" "$base" "${TOP:-30}" <<'PY'
import bisect, collections, sys
work, base, top = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3])
def load(path):
    counts = collections.Counter()
    for line in open(path):
        count, address = line.split()
        if address != '?': counts[int(address, 16)] += int(count)
    return counts
short, long = load(work + '/0.5'), load(work + '/1.5')
symbols = []
for line in open(work + '/syms'):
    parts = line.rstrip('\n').split(' ', 2)
    if len(parts) == 3: symbols.append((int(parts[0], 16), parts[2]))
starts = [s[0] for s in symbols]
end = symbols[-1][0] + 0x10000 if symbols else 0
per, total = collections.Counter(), 0
for address in set(short) | set(long):
    d = long[address] - short[address]
    if d == 0: continue
    total += d
    offset = address - base
    i = bisect.bisect_right(starts, offset) - 1
    per[symbols[i][1] if 0 <= offset < end and i >= 0 else '<outside>'] += d
for name, d in per.most_common(top):
    print(f"{d / 1e6:8.2f} {100 * d / total:5.1f}% {name}")
print(f"{total / 1e6:8.2f} total ({100 * total / 1.5e9:.2f} % of 1.5 GHz)")
PY
