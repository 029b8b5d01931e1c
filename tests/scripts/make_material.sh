#!/usr/bin/env bash
# Writes a small set of test takes as WAV files for runs of the offline host (tools/vsthost):
# speech from espeak-ng at 44.1 and 48 kHz, a sine, pink noise, clicks, mains hum, a hard-clipped
# take and silence. Nothing is committed; the unit tests generate their own material (tests/support).
# Usage: tests/scripts/make_material.sh OUTDIR [seconds]
set -euo pipefail
out=${1:?output directory}
secs=${2:-3}
mkdir -p -- "$out"
command -v sox >/dev/null || { echo "make_material: sox is missing" >&2; exit 1; }
f32=(-e floating-point -b 32)

if command -v espeak-ng >/dev/null; then
  espeak-ng -w "$out/speech-raw.wav" "A short test sentence, sung and spoken, with some sibilance: six thick thistles."
  sox "$out/speech-raw.wav" "${f32[@]}" -r 44100 -c 2 "$out/speech-44k.wav"
  sox "$out/speech-raw.wav" "${f32[@]}" -r 48000 -c 2 "$out/speech-48k.wav"
  # Speech driven 12 dB into a hard clip at -1 dBFS.
  sox "$out/speech-44k.wav" "${f32[@]}" "$out/clipped-44k.wav" gain 12 gain -1 2>/dev/null || true
  rm -f "$out/speech-raw.wav"
else
  echo "make_material: espeak-ng missing, no speech takes" >&2
fi
sox -n "${f32[@]}" -r 48000 -c 2 "$out/sine-1k-48k.wav" synth "$secs" sine 1000 gain -12
sox -n "${f32[@]}" -r 48000 -c 2 "$out/pink-48k.wav" synth "$secs" pinknoise gain -20
# Clicks: one 1 ms burst every 0.5 s.
sox -n "${f32[@]}" -r 48000 -c 2 "$out/clicks-48k.wav" synth 0.001 square 1000 pad 0 0.499 repeat $((secs * 2 - 1)) gain -6
# Hum: 50 Hz with its second and third harmonics.
sox -n "${f32[@]}" -r 48000 -c 2 "$out/hum-48k.wav" synth "$secs" sine 50 sine 100 sine 150 remix 1,2,3 1,2,3 gain -30
sox -n "${f32[@]}" -r 48000 -c 2 "$out/silence-48k.wav" trim 0 "$secs"
ls -1 "$out"
