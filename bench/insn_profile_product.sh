#!/usr/bin/env bash
# Instructions per channel sample of each function of the plug-in in one state of the offline host's
# bench under qemu-user (the 1.5 s run less the 0.5 s run, as bench/insn_count_product.sh counts a
# row): where a row of that table spends them. qemu names only the host program's symbols, so blocks
# are counted by address (bench/insn_addr_plugin.c) and mapped to the plug-in's functions through its
# load address, which a short run under qemu's system-call trace shows (the emulator places the
# library at the same address in every run of the same command). Functions the compiler inlined count
# as their caller; "(host)" is everything outside the plug-in (the host, libc, libm). By hand only.
#
# Usage: bench/insn_profile_product.sh ARCH BUILD_DIR [BENCH OPTIONS...]
#   ARCH, BUILD_DIR  as bench/insn_count_product.sh (vsthost and feno-vst built)
#   BENCH OPTIONS    the state, e.g. --load-chunk STATES/speech.chunk [--set low_latency=norm:0]
#   TOP              (environment) how many functions to print, default 40
# Prints "instructions_per_channel_sample share function", largest first, then the total.
set -euo pipefail
arch=${1:?arch (arm64 or armhf)}
build=${2:?build directory}
shift 2
top=${TOP:-40}
me=insn_profile_product
source "$(dirname "$0")/qemu_run.sh"
case $arch in
  arm64) nm=aarch64-linux-gnu-nm ;;
  armhf) nm=arm-linux-gnueabihf-nm ;;
  *) echo "$me: arm64 or armhf" >&2; exit 2 ;;
esac
plugin_so="$build/feno-vst-$arch.so"
host="$build/tools/vsthost"
[[ -x $host && -f $plugin_so ]] || { echo "$me: build vsthost and feno-vst in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$work/p.so" "$(dirname "$0")/insn_addr_plugin.c"

# The executable mapping of the plug-in: the first PROT_EXEC mmap after the host opens it.
base=$("${run[@]}" -strace "$host" bench --runs 1 --warmup 0.01 --seconds 0.01 "$plugin_so" "$@" 2>&1 |
  grep -A8 "openat.*$(basename "$plugin_so")" | grep -m1 'mmap.*PROT_EXEC' | sed 's/.*= 0x//' || true)
[[ -n $base ]] || { echo "$me: no load address of $plugin_so" >&2; exit 1; }
for s in 0.5 1.5; do
  nice -n 10 "${run[@]}" -plugin "$work/p.so,out=$work/$s" "$host" bench --runs 1 --warmup 2 --seconds "$s" \
    "$plugin_so" "$@" >/dev/null 2>&1 &
done
wait
"$nm" -C --defined-only "$plugin_so" | awk '$2 ~ /^[tTwW]$/' >"$work/symbols"
python3 - "$work/0.5" "$work/1.5" "$work/symbols" "$base" "$top" <<'PY'
import bisect, collections, sys
few_path, many_path, symbols_path, base, top = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 16), int(sys.argv[5])
few = {}
for line in open(few_path):
    a, c = line.split()
    few[int(a, 16)] = int(c)
symbols = []
for line in open(symbols_path):
    parts = line.rstrip('\n').split(' ', 2)
    if len(parts) == 3:
        symbols.append((int(parts[0], 16) & ~1, parts[2]))  # Thumb entry points have bit 0 set
symbols.sort()
starts = [a for a, _ in symbols]
end = symbols[-1][0] + 0x100000 if symbols else 0
counts, total = collections.Counter(), 0
for line in open(many_path):
    a, c = line.split()
    a = int(a, 16)
    c = int(c) - few.get(a, 0)
    if c <= 0:
        continue
    total += c
    offset = a - base
    i = bisect.bisect_right(starts, offset) - 1 if 0 <= offset < end else -1
    counts[symbols[i][1] if i >= 0 else '(host)'] += c
per_sample = 96000.0  # one second of 48 kHz stereo audio
for name, c in counts.most_common(top):
    print('%.1f %.1f%% %s' % (c / per_sample, 100.0 * c / total, name))
print('%.1f total' % (total / per_sample))
PY
