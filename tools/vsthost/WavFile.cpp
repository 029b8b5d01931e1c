/*
 * Reads WAV files into one float vector per channel and writes them back as 16-bit PCM or 32-bit
 * float. Both directions hold the whole file in memory and go through small little-endian helpers,
 * so the host's byte order does not matter to the header fields. Reading first walks the chunks to
 * find the format and the data, then checks them, and only then decodes. Failures return false
 * with a message in the caller's error string.
 */
#include "tools/vsthost/WavFile.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace vsthost {

namespace {
std::uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24); }
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void put32(std::vector<unsigned char>& o, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) o.push_back(static_cast<unsigned char>(v >> (8 * b)));
}
void put16(std::vector<unsigned char>& o, std::uint16_t v) {
    o.push_back(static_cast<unsigned char>(v));
    o.push_back(static_cast<unsigned char>(v >> 8));
}
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
}  // namespace

bool readWav(const std::string& path, Audio& audio, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
        error = path + ": not a RIFF/WAVE file";
        return false;
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    // Points into d, so d must not change or go away before decoding ends.
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    // Decoding waits until the walk is over, so the two chunks may come in either order; if one is
    // repeated, the last wins. The loop condition guarantees a full 8-byte chunk header, which
    // also keeps avail from wrapping below zero.
    for (std::size_t pos = 12; pos + 8 <= d.size();) {
        const std::uint32_t size = u32(d.data() + pos + 4);
        const std::size_t body = pos + 8;
        const std::size_t avail = d.size() - body;
        if (std::memcmp(d.data() + pos, "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
            format = u16(d.data() + body);
            channels = u16(d.data() + body + 2);
            rate = u32(d.data() + body + 4);
            bits = u16(d.data() + body + 14);
            // The extensible format keeps the real format code in the first two bytes of its
            // sub-format field, 24 bytes into the chunk, hence the need for 26 bytes.
            if (format == kFormatExtensible && size >= 26 && avail >= 26) format = u16(d.data() + body + 24);
        } else if (std::memcmp(d.data() + pos, "data", 4) == 0) {
            data = d.data() + body;
            dataSize = size < avail ? size : avail;  // tolerate a truncated or streaming header
        }
        // Chunks are padded to an even length and the pad byte is not in the size: a chunk of 5
        // bytes moves the position on by 6.
        pos = body + size + (size & 1u);
    }
    const bool pcm = format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == kFormatFloat && bits == 32;
    if (!data || channels == 0 || rate == 0 || !(pcm || flt)) {
        error = path + ": unsupported WAV (need PCM 16/24/32-bit or float 32-bit)";
        return false;
    }
    const std::size_t bytes = bits / 8u;
    // The checks above rule out a zero divisor. Division drops an incomplete last frame: 10 bytes
    // of 16-bit stereo give 2 frames and the last 2 bytes are ignored.
    const std::size_t frames = dataSize / (bytes * channels);
    audio.sampleRate = static_cast<int>(rate);
    audio.channels.assign(channels, std::vector<float>(frames));
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            const unsigned char* p = data + (f * channels + c) * bytes;
            float v = 0.0f;
            if (flt) {
                const std::uint32_t b = u32(p);
                std::memcpy(&v, &b, 4);
            } else if (bits == 16) {
                v = static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
            } else if (bits == 24) {
                // The three bytes go into the top of the word so that the shift back down carries
                // the sign: 00 00 80 becomes 0x80000000, then -8388608, which scales to -1.0.
                const std::int32_t s = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (std::uint32_t{p[2]} << 24)) >> 8;
                v = static_cast<float>(s) / 8388608.0f;
            } else {
                v = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(u32(p))) / 2147483648.0);
            }
            audio.channels[c][f] = v;
        }
    }
    return true;
}

bool writeWav(const std::string& path, const Audio& audio, bool pcm16, std::string& error) {
    const auto channels = static_cast<std::uint16_t>(audio.channels.size());
    const std::size_t frames = audio.frames();
    const std::uint16_t bits = pcm16 ? 16 : 32;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channels * (bits / 8u));
    std::vector<unsigned char> o;
    o.reserve(44 + dataBytes);
    o.insert(o.end(), {'R', 'I', 'F', 'F'});
    // Float data carries the 18-byte format chunk (with a zero extension size) that readers expect.
    const std::uint32_t fmtSize = pcm16 ? 16 : 18;
    // The RIFF size leaves out its own 8-byte header. Three stereo float frames hold 24 data
    // bytes, so it is 20 + 18 + 24 = 62 in a file of 70 bytes.
    put32(o, 20 + fmtSize + dataBytes);
    o.insert(o.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(o, fmtSize);
    put16(o, pcm16 ? kFormatPcm : kFormatFloat);
    put16(o, channels);
    put32(o, static_cast<std::uint32_t>(audio.sampleRate));
    put32(o, static_cast<std::uint32_t>(audio.sampleRate) * channels * (bits / 8u));
    put16(o, static_cast<std::uint16_t>(channels * (bits / 8u)));
    put16(o, bits);
    if (!pcm16) put16(o, 0);
    o.insert(o.end(), {'d', 'a', 't', 'a'});
    put32(o, dataBytes);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            const float v = audio.channels[c][f];
            if (pcm16) {
                // A NaN fails both range tests and then v == v, so it is written as silence;
                // lround never sees it.
                const float clipped = v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : (v == v ? v : 0.0f));
                // Scaling by 32767 keeps +1.0 within 16 bits; -1.0 becomes -32767, and 0.5 rounds
                // to 16384.
                const long s = std::lround(clipped * 32767.0f);
                put16(o, static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
            } else {
                std::uint32_t b;
                std::memcpy(&b, &v, 4);
                put32(o, b);
            }
        }
    }
    std::ofstream out(path, std::ios::binary);
    // A failed open leaves the stream in a failed state, so write fails as well and this one test
    // covers both.
    if (!out.write(reinterpret_cast<const char*>(o.data()), static_cast<std::streamsize>(o.size()))) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace vsthost
