#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine (only what is missing).
set -euo pipefail
want=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsndfile1-dev
      libebur128-dev espeak-ng sox ccache aubio-tools valgrind)
if [[ "${1:-}" == "--cross" ]]; then
  want+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
