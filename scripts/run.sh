#!/usr/bin/env bash
# The product's main job, as a user does it in a host: play a voice into LISTEN, release LISTEN at its
# end, wait for the design, then hear the voice through the designed chain of each style.
# Usage: scripts/run.sh [voice.wav] [--style NAME]
#   voice.wav   any WAV sox reads (default: an espeak-ng sentence); a short voice is looped for LISTEN
#               so that the take completes
#   --style     the style chosen while listening: Hip-Hop, Pop/R&B, Rock, Acoustic or Spoken (default:
#               the plug-in's default style)
# Writes to out/: voice-in.wav (the voice at 44.1 kHz stereo), design.chunk (the plug-in's state after
# the design: load it in a host or with `vsthost render --load-chunk`), voice-<style>.wav for each style,
# and voice-designed.wav (the chosen style). Prints loudness, true peak and status before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
voice="" style=""
while (($#)); do
  case $1 in
    --style) style=${2:?--style wants a name}; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) [[ -z $voice ]] || { echo "run: one voice file at most" >&2; exit 2; }; voice=$1; shift ;;
  esac
done
./scripts/deps.sh

build=build/run
echo "== building the plug-in and the offline host in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENO_BUILD_TESTS=OFF -DFENO_BUILD_BENCH=OFF >/dev/null
# Progress a quarter at a time; every line that is not a progress line (warnings, errors) is shown.
log="$build/build.log"
if ! cmake --build "$build" -j "$(nproc)" --target feno-vst vsthost 2>&1 | tee "$log" | awk '
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), n, "/"); q = int(4 * n[1] / n[2])
      if (q > shown) { shown = q; printf "   %d of %d steps\n", n[1], n[2]; fflush() }
      next
    }
    /^ninja: no work to do/ { print "   up to date"; next }
    { print; fflush() }'; then
  echo "run: the build failed (whole output in $log)" >&2
  exit 1
fi
plugin=$(ls "$build"/feno-vst-*.so)
host="$build/tools/vsthost"
echo "   plug-in: $plugin"

mkdir -p out
input=out/voice-in.wav
if [[ -n $voice ]]; then
  [[ -f $voice ]] || { echo "run: no such file: $voice" >&2; exit 1; }
  echo "== converting $voice to 44.1 kHz stereo 32-bit float"
  # The path is passed as one argument and never evaluated by a shell.
  sox -- "$voice" -e floating-point -b 32 -r 44100 -c 2 "$input"
else
  sentence="Every voice has a shape. Listen to it first, then mix it with care, so that every word comes through."
  echo "== speaking with espeak-ng: \"$sentence\""
  espeak-ng -w out/voice-espeak.wav "$sentence"
  sox out/voice-espeak.wav -e floating-point -b 32 -r 44100 -c 2 "$input"
fi
# LISTEN keeps a take once it has heard 5 s of voice (and designs better from more): a voice shorter
# than 20 s is played several times over, with a breath of silence between, as a singer repeats a line.
take=out/voice-take.wav
seconds=$(sox --i -D "$input")
repeats=$(awk -v s="$seconds" 'BEGIN { r = int(20 / (s + 0.5)); print (r < 0 ? 0 : r) }')
if ((repeats > 0)); then
  sox "$input" out/voice-gap.wav pad 0 0.5
  sox out/voice-gap.wav "$take" repeat "$repeats"
  rm -f out/voice-gap.wav
else
  cp "$input" "$take"
fi

echo "== the plug-in as the host sees it"
"$host" info "$plugin" 2>/dev/null | sed -n "1,5p"  # sed reads to the end: no SIGPIPE under pipefail
echo "== the voice as it comes in"
"$host" measure "$input"

set_style=()
[[ -n $style ]] && set_style=(--set "style=$style")
echo "== LISTEN: playing $(sox --i -D "$take" | cut -c1-5) s of voice into the plug-in at real time, then releasing it"
"$host" listen "$plugin" "$take" "${set_style[@]}" --all-styles --timeout 600 --save-chunk out/design.chunk 2>/dev/null

echo "== the voice through each style's design (out/voice-<style>.wav)"
for s in Hip-Hop Pop/R\&B Rock Acoustic Spoken; do
  file="out/voice-$(tr -c 'A-Za-z0-9\n' '-' <<<"$s" | tr 'A-Z' 'a-z').wav"
  "$host" render "$plugin" "$input" "$file" --load-chunk out/design.chunk --set "style=$s" --settle --timeout 60 \
    --block 512 2>/dev/null | awk -v s="$s" '/^status/ { printf "   %-9s %s\n", s, $0 }'
  "$host" measure "$file"
done
"$host" render "$plugin" "$input" out/voice-designed.wav --load-chunk out/design.chunk --settle --timeout 60 \
  --block 512 2>/dev/null | awk '/^status/ { printf "   chosen    %s\n", $0 }'
"$host" measure out/voice-designed.wav
echo "== done: out/voice-designed.wav is the voice through the chosen style"
