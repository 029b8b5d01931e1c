#!/usr/bin/env python3
"""Writes the fuzz harnesses' seed inputs into tests/fuzz/corpus/.

usage: make_seeds.py OWN_CHUNK   (OWN_CHUNK: the plug-in's own state, from `vsthost chunk-save`)

The state seeds are every form the chunk reader accepts, derived from the plug-in's own chunk; the
host-call and take seeds are written in the byte layout the harnesses decode.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def f32(v):
    return struct.pack('<f', v)


def records(chunk):
    """(version, [(id, plain, normalised)], extra bytes) of a chunk."""
    version, count = struct.unpack_from('<II', chunk, 4)
    pos, out = 12, []
    for _ in range(count):
        n = chunk[pos]
        ident = chunk[pos + 1:pos + 1 + n]
        pos += 1 + n
        plain = struct.unpack_from('<f', chunk, pos)[0]
        norm = struct.unpack_from('<f', chunk, pos + 4)[0] if version >= 2 else -1.0
        pos += 8 if version >= 2 else 4
        out.append((ident, plain, norm))
    size = struct.unpack_from('<I', chunk, pos)[0]
    return version, out, chunk[pos + 4:pos + 4 + size]


def build(version, recs, extra):
    b = b'OXLP' + u32(version) + u32(len(recs))
    for ident, plain, norm in recs:
        b += bytes([len(ident)]) + ident + f32(plain) + (f32(norm) if version >= 2 else b'')
    return b + u32(len(extra)) + extra


def block(first=1.0, rest=0.25, floats=685):
    return f32(first) + b''.join(f32(rest) for _ in range(floats - 1))


def rich_extra():
    e = b'2POF' + u32(685) + u32(0x15) + block() * 3
    e += u32(112) + f32(1.0) + b''.join(f32(100.0 + i) for i in range(1, 112))
    e += u32(1) + block() + u32(2) + u32(7) + u32(9) + u32(4060301)
    e += u32(213) + b''.join(f32(-10.0) for _ in range(213))
    return e + b'3TOF' + f32(0.75) + f32(1.0)


def version1_extra():
    # The older writer: slots only, then the design section; an older, shorter block layout.
    return b'1POF' + u32(221) + u32(0x02) + block(floats=221) + b'3TOF' + f32(0.5) + f32(0.0)


def write(folder, name, data):
    path = os.path.join(HERE, 'corpus', folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), 'wb') as f:
        f.write(data)


def state_seeds(own):
    version, recs, extra = records(own)
    write('state', 'own', own)
    write('state', 'records_v1', build(1, recs, extra))
    write('state', 'no_extra', build(2, recs, b''))
    write('state', 'rich', build(2, recs, rich_extra()))
    write('state', 'older_writer', build(2, recs, version1_extra()))
    write('state', 'foreign_ids', build(2, [(b'gone' + r[0], r[1], r[2]) for r in recs[:8]] + recs[8:], extra))
    write('state', 'few_records', build(2, recs[:5], rich_extra()))


# Host calls, in the harness's decoding: one byte picks the call, then its arguments.
def process(frames_exp, in_place, shapes):
    b = bytes([6, 3, frames_exp, in_place])
    for shape in shapes:
        b += bytes([shape, 2]) + u32(0x1234567)  # level: table value 1.0; a noise seed
    return b


def set_parameter(index, pick):
    return bytes([2, index, pick])


def host_call_seeds():
    write('host_calls', 'blocks', process(3, 0, (1, 2)) * 4)
    write('host_calls', 'parameters_then_blocks',
          b''.join(set_parameter(i, p) for i, p in ((0, 3), (3, 0), (7, 13), (12, 11), (20, 4))) + process(2, 1, (2, 2)) * 3)
    # Suspend, a new rate and block size, resume, blocks; then hostile samples.
    write('host_calls', 'rate_change',
          bytes([5, 2, 0, 5, 0, 7, 5, 1, 6, 5, 2, 1]) + process(4, 0, (1, 1)) * 2 + process(1, 1, (6, 7)))
    # Texts into parameters: effString2Parameter is the 20th opcode of the harness's table.
    texts = b''
    for index, text in ((4, b'-6.5'), (9, b'Pop'), (2, b'1e40'), (6, b'nan')):
        texts += bytes([0, 19, index + 4, 200, 0, 200, 0]) + bytes([len(text)]) + text + bytes([200])
    write('host_calls', 'parameter_texts', texts + process(3, 0, (5, 2)))


# Takes: rate, length, style, tempo, probe, segment count, then per segment its share, shape, level and pitch.
def segment(share, shape, level, pitch, last=False):
    return (b'' if last else bytes([share])) + bytes([shape, level, pitch, 0]) + u32(0x9E3779B9)


def take_seeds():
    sung = bytes([5, 40, 1, 30, 1, 5]) + segment(60, 0, 0, 0) + segment(120, 5, 170, 18) + segment(40, 4, 90, 0) \
        + segment(200, 5, 180, 28) + segment(0, 0, 0, 0, last=True)
    write('take', 'sung_48k', sung)
    clipped = bytes([2, 0, 2, 60, 0, 3]) + segment(128, 3, 200, 10) + segment(128, 9, 210, 0) \
        + segment(0, 6, 200, 0, last=True)
    write('take', 'clipped_22k', clipped)
    odd = bytes([0, 255, 4, 0, 1, 4]) + segment(80, 1, 160, 0) + segment(80, 7, 150, 20) + segment(80, 2, 120, 1) \
        + segment(0, 8, 200, 40, last=True)
    write('take', 'dc_nan_tones_8k', odd)


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], 'rb') as f:
        state_seeds(f.read())
    host_call_seeds()
    take_seeds()
