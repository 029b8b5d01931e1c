#!/usr/bin/env bash
# Smoke test of a cross-built plug-in under qemu-user: exactly one exported function, then the
# cross-built offline host loads it (record fields, 1 s of audio, a chunk round trip).
# Usage: scripts/smoke.sh BUILD_DIR ARCH   (ARCH: arm64, armhf or the native processor name)
set -euo pipefail
build=${1:?build directory}
arch=${2:?arch}
case $arch in
  arm64) triple=aarch64-linux-gnu; run=(qemu-aarch64 -L /usr/$triple); record=192 ;;
  armhf) triple=arm-linux-gnueabihf; run=(qemu-arm -L /usr/$triple); record=144 ;;
  *) triple=""; run=(); record=192 ;;
esac
plugin="$build/feno-vst-$arch.so"
host="$build/tools/vsthost"
[[ -f $plugin ]] || { echo "smoke: no plug-in $plugin" >&2; exit 1; }
[[ -x $host ]] || { echo "smoke: no offline host $host" >&2; exit 1; }

nm=nm
if [[ -n $triple ]] && command -v "$triple-nm" >/dev/null; then nm="$triple-nm"; fi
exported=$("$nm" -D --defined-only "$plugin" | awk '{print $NF}' | sort | tr '\n' ' ')
if [[ $exported != "VSTPluginMain " ]]; then
  echo "smoke: $plugin exports [$exported], expected exactly VSTPluginMain" >&2
  exit 1
fi
echo "smoke $arch: exports exactly VSTPluginMain"

out=$("${run[@]}" "$host" smoke "$plugin" --strict 2>&1) || { echo "$out" >&2; exit 1; }
echo "$out" | sed "s/^/smoke $arch: /"
grep -q "^smoke: $record-byte record" <<<"$out" || { echo "smoke: expected a $record-byte record" >&2; exit 1; }

# Damaged chunks: seeded mutants into effSetChunk on this target (a few seconds under qemu).
out=$("${run[@]}" "$host" chunk-fuzz "$plugin" --cases 1000 2>&1) || { echo "$out" >&2; exit 1; }
echo "$out" | grep '^chunk-fuzz:' | sed "s/^/smoke $arch: /"
