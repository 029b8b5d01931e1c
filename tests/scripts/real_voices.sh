#!/usr/bin/env bash
# Writes a small set of real recorded voices to DIR as 48 kHz mono WAVs, from Debian packages:
#   speech_<lang>_a.wav, speech_<lang>_b.wav  one speaker each (the word recordings of a children's
#                                            game, one speaker per language), two takes made of
#                                            disjoint sets of that speaker's clips
#   sung_<name>_a.wav, sung_<name>_b.wav      sampled sung voices (a General MIDI soundfont's recorded
#                                            solo-voice and choir samples) played as slow legato lines
# Nothing here is committed: the audio comes from the packages each time. Needs root (apt-get).
# Usage: tests/scripts/real_voices.sh DIR
set -euo pipefail
dir=${1:?usage: real_voices.sh DIR}
mkdir -p "$dir"

need=()
for p in ktuberling-data fluidsynth fluid-soundfont-gm sox libsox-fmt-all python3; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if ((${#need[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sounds=/usr/share/ktuberling/sounds

# One take: the clips in order, each trimmed of silence at both ends, with 0.35 s gaps, repeated
# until the take holds at least 18 s.
make_take() { # out clip...
    local out=$1; shift
    local parts=() i=0 total=0
    sox -n -r 48000 -c 1 -b 16 "$work/gap.wav" trim 0 0.35
    while (( $(printf '%.0f' "$total") < 18 )); do
        for f in "$@"; do
            sox -q "$f" -r 48000 -c 1 -b 16 "$work/c$i.wav" silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse 2>/dev/null || continue
            local d; d=$(soxi -D "$work/c$i.wav" 2>/dev/null || echo 0)
            [[ $d == 0 || $d == 0.000000 ]] && continue
            parts+=("$work/c$i.wav" "$work/gap.wav"); i=$((i+1))
            total=$(echo "$total + $d + 0.35" | bc)
            (( $(printf '%.0f' "$total") >= 18 )) && break
        done
    done
    sox -q "$work/gap.wav" "${parts[@]}" "$out"
}

for lang in ca da de el en gl lt ru sl uk wa; do
    mapfile -t clips < <(find "$sounds/$lang" -type f \( -name '*.ogg' -o -name '*.wav' \) | sort)
    a=() b=()
    for k in "${!clips[@]}"; do
        if (( k % 2 == 0 )); then a+=("${clips[$k]}"); else b+=("${clips[$k]}"); fi
    done
    make_take "$dir/speech_${lang}_a.wav" "${a[@]}"
    make_take "$dir/speech_${lang}_b.wav" "${b[@]}"
done

# Sung takes: slow phrases of held notes (legato, a breath between phrases) on the soundfont's
# recorded voices. program: 53 solo "oohs", 52 choir "aahs".
python3 - "$work" <<'EOF'
import struct, sys
work = sys.argv[1]
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(out)
def song(path, program, notes, tempo_us=600000):
    ev = bytearray()
    ev += vlq(0) + bytes([0xFF, 0x51, 3]) + tempo_us.to_bytes(3, 'big')
    ev += vlq(0) + bytes([0xC0, program])
    pending = 0
    for pitch, beats, rest in notes:
        ev += vlq(pending) + bytes([0x90, pitch, 96])
        ev += vlq(int(beats * 480)) + bytes([0x80, pitch, 0])
        pending = int(rest * 480)
    ev += vlq(pending + 960) + bytes([0xFF, 0x2F, 0])
    hdr = b'MThd' + struct.pack('>IHHH', 6, 0, 1, 480)
    with open(path, 'wb') as f:
        f.write(hdr + b'MTrk' + struct.pack('>I', len(ev)) + ev)
def phrase(root, steps, beats):
    scale = [0, 2, 4, 5, 7, 9, 11, 12, 14]
    out = []
    for i, (s, b) in enumerate(zip(steps, beats)):
        last = i == len(steps) - 1
        out.append((root + scale[s], b, 1.0 if last else 0.05))
    return out
melody_a = [([0, 2, 4, 4, 2, 1, 0], [1, 1, 2, 1, 1, 1, 3]), ([4, 5, 6, 7, 6, 4], [1, 1, 1, 2, 1, 3]),
            ([7, 6, 4, 2, 4, 2, 0], [1, 1, 1, 1, 2, 1, 3])]
melody_b = [([4, 4, 5, 7, 5, 4, 2], [1, 1, 1, 2, 1, 1, 3]), ([2, 1, 0, 2, 4], [1, 1, 2, 1, 3]),
            ([5, 4, 2, 1, 2, 0], [1, 1, 1, 1, 2, 4])]
for name, program, root in (('solo_high', 53, 69), ('solo_low', 53, 50), ('choir', 52, 62)):
    for take, mel in (('a', melody_a), ('b', melody_b)):
        notes = []
        for steps, beats in mel:
            notes += phrase(root, steps, beats)
        song(f'{work}/sung_{name}_{take}.mid', program, notes)
EOF
for mid in "$work"/sung_*.mid; do
    name=$(basename "$mid" .mid)
    # No synth reverb or chorus: the recorded sample is what the take holds.
    fluidsynth -q -n -i -R 0 -C 0 -g 0.6 -r 48000 -F "$work/$name.raw.wav" \
        /usr/share/sounds/sf2/FluidR3_GM.sf2 "$mid" >/dev/null 2>&1
    sox -q "$work/$name.raw.wav" -c 1 -b 16 "$dir/$name.wav" remix - silence 1 0.01 0.1% norm -6
done
ls "$dir"
