#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine (only what is missing).
#   --cross     also the ARM cross compilers and qemu-user
#   --scanners  only the hosts whose plug-in scanners scripts/scanners.sh runs (Qtractor, MusE,
#               Ardour; large, so without their recommended packages)
#   --fuzz      only clang and its fuzzer runtime, for scripts/fuzz.sh and the fuzz stage of test.sh
set -euo pipefail
want=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
      libebur128-dev espeak-ng sox ccache aubio-tools valgrind)
apt_options=()
for arg in "$@"; do
  case $arg in
    # googletest: its sources, built for each ARM target with the tests.
    --cross) want+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user googletest) ;;
    --scanners) want=(qtractor muse ardour); apt_options=(--no-install-recommends) ;;
    --fuzz) want=(clang libclang-rt-14-dev) ;;
    *) echo "deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_options[@]}" "${missing[@]}" >/dev/null
fi
