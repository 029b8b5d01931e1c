#!/usr/bin/env bash
# Builds the plug-in and the offline host, then renders a voice through the plug-in.
# Usage: scripts/run.sh [voice.wav]   (without a file, espeak-ng speaks a sentence)
# Output goes to out/: the input as rendered (44.1 kHz stereo WAV) and the processed result.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

build=build/run
echo "== building the plug-in and the offline host in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENO_BUILD_TESTS=OFF -DFENO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target feno-vst vsthost >/dev/null
plugin=$(ls "$build"/feno-vst-*.so)
host="$build/tools/vsthost"
echo "   plug-in: $plugin"

mkdir -p out
input=out/voice-in.wav
if [[ $# -ge 1 ]]; then
  [[ -f $1 ]] || { echo "run: no such file: $1" >&2; exit 1; }
  echo "== converting $1 to 44.1 kHz stereo 32-bit float"
  # The path is passed as one argument and never evaluated by a shell.
  sox -- "$1" -e floating-point -b 32 -r 44100 -c 2 "$input"
else
  sentence="Every voice has a shape. Listen, then mix it with care."
  echo "== speaking with espeak-ng: \"$sentence\""
  espeak-ng -w out/voice-espeak.wav "$sentence"
  sox out/voice-espeak.wav -e floating-point -b 32 -r 44100 -c 2 "$input"
fi

echo "== the plug-in as the host sees it"
"$host" info "$plugin" 2>/dev/null | sed -n "1,5p"  # sed reads to the end: no SIGPIPE under pipefail
output=out/voice-feno.wav
echo "== rendering $input through the plug-in"
"$host" render "$plugin" "$input" "$output" --block 512
echo "== done: $output"
