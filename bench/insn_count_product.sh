#!/usr/bin/env bash
# Instructions per second of audio of the whole product with everything on (setting (c) of
# bench/RESULTS.md), counted by running the offline host's bench under qemu-user (or natively under
# qemu-x86_64) with the counting plugin of bench/insn_counts.sh. The figure is the difference of a 1.5 s
# and a 0.5 s bench run, so start-up and warm-up cancel; it counts every thread of the process (the
# worker threads idle at these lengths: under 1 % of the figure). By hand only, never in CI.
#
# Usage: bench/insn_count_product.sh ARCH BUILD_DIR
#   ARCH       arm64 or armhf with BUILD_DIR a cross build, x86_64 with a native one; the targets
#              vsthost and feno-vst built
# Prints "ARCH instructions_per_second_of_audio share_of_a_1.5_GHz_core_at_IPC_1".
set -euo pipefail
arch=${1:?arch (arm64, armhf or x86_64)}
build=${2:?build directory}
me=insn_count_product
source "$(dirname "$0")/qemu_run.sh"
plugin_so="$build/feno-vst-$arch.so"
host="$build/tools/vsthost"
[[ -x $host && -f $plugin_so ]] || { echo "insn_count_product: build vsthost and feno-vst in $build" >&2; exit 1; }
source "$(dirname "$0")/product_settings.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${CC:-cc}" -O2 -shared -fPIC -Wall -Wextra -Werror -o "$work/count.so" "$(dirname "$0")/insn_count_plugin.c"
for s in 0.5 1.5; do
  nice -n 10 "${run[@]}" -plugin "$work/count.so,out=$work/count$s" "$host" bench --runs 1 --warmup 2 \
    --seconds "$s" "$plugin_so" "${everything[@]}" >/dev/null 2>&1 &
done
wait
awk -v a="$(cat "$work/count0.5")" -v b="$(cat "$work/count1.5")" -v arch="$arch" \
  'BEGIN { printf "%s %.4g %.0f%%\n", arch, b - a, (b - a) / 1.5e9 * 100 }'
