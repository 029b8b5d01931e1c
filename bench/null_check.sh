#!/usr/bin/env bash
# Null check of a speed change: renders the same take through two builds of the plug-in with the same
# settings (offline host `render`) and prints the residual's RMS relative to the newer render's, in
# dB (the figure a speed change must keep at -90 dB or below: nothing the listener can hear). By hand
# only; the unit tests carry their own per-module checks.
#
# Usage: bench/null_check.sh HOST OLD.so NEW.so TAKE.wav [--set KEY=VALUE ...] [--block N]
#   HOST  a vsthost binary; TAKE a float or PCM WAV (tests/scripts/make_material.sh writes some)
# Prints "relative_residual_db peak_residual_db_re_peak".
set -euo pipefail
host=${1:?vsthost}
old=${2:?old plug-in}
new=${3:?new plug-in}
take=${4:?take}
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$host" render "$old" "$take" "$work/old.wav" "$@" >/dev/null
"$host" render "$new" "$take" "$work/new.wav" "$@" >/dev/null
python3 - "$work/old.wav" "$work/new.wav" <<'PY'
import math, struct, sys

def samples(path):
    data = open(path, 'rb').read()
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        chunk = data[pos + 8:pos + 8 + size]
        if tag == b'fmt ':
            fmt = struct.unpack('<HHIIHH', chunk[:16])
        elif tag == b'data':
            body = chunk
        pos += 8 + size + (size & 1)
    code, bits = fmt[0], fmt[5]
    if code in (3, 0xFFFE) and bits == 32:  # float (the extensible header as the host writes it)
        return struct.unpack('<%df' % (len(body) // 4), body)
    if code in (1, 0xFFFE) and bits == 16:
        return [v / 32768.0 for v in struct.unpack('<%dh' % (len(body) // 2), body)]
    raise SystemExit('null_check: unsupported WAV format %d/%d' % (code, bits))

a, b = samples(sys.argv[1]), samples(sys.argv[2])
n = min(len(a), len(b))
signal = sum(v * v for v in b[:n])
residual = sum((a[i] - b[i]) ** 2 for i in range(n))
peak = max(abs(v) for v in b[:n]) or 1.0
worst = max(abs(a[i] - b[i]) for i in range(n))
db = lambda x: -math.inf if x <= 0 else 10 * math.log10(x)
print('%.1f %.1f' % (db(residual / signal) if signal > 0 else 0.0, db((worst / peak) ** 2)))
PY
