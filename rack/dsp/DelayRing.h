#pragma once
// Power-of-two float delay ring: a delay of N samples reads the sample written N samples earlier.
// Sized once (prepare, allocates); every other operation is real-time safe.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "rack/dsp/StereoBlock.h"

namespace qm {

// Smallest power of two that is at least 16 and not below need.
inline int ringLengthFor(int need) noexcept {
    int n = 16;
    while (n < need) n <<= 1;
    return n;
}

class DelayRing {
public:
    // Lifecycle: allocates ringLengthFor(need) zeroed floats, write index 0.
    void resize(int need) {
        buffer_.assign(static_cast<std::size_t>(ringLengthFor(need)), 0.0f);
        mask_ = static_cast<int>(buffer_.size()) - 1;
        write_ = 0;
    }
    // Zeroes the contents and the write index, keeps the size.
    void clear() noexcept {
        for (float& x : buffer_) x = 0.0f;
        write_ = 0;
    }

    int length() const noexcept { return mask_ + 1; }
    int mask() const noexcept { return mask_; }
    int writeIndex() const noexcept { return write_; }
    // The samples, for reads that mask their own indices.
    const float* data() const noexcept { return buffer_.data(); }

    void write(float x) noexcept {
        buffer_[static_cast<std::size_t>(write_)] = x;
        write_ = (write_ + 1) & mask_;
    }
    // Writes x[0..n) in turn: the same as write(x[k]) for each k, done as block copies (n may exceed
    // the length: only the last length() samples stay).
    void writeRun(const float* x, int n) noexcept {
        const int length = mask_ + 1;
        if (n > length) {
            write_ = (write_ + n - length) & mask_;
            x += n - length;
            n = length;
        }
        const int first = std::min(n, length - write_);
        std::copy_n(x, first, buffer_.data() + write_);
        std::copy_n(x + first, n - first, buffer_.data());
        write_ = (write_ + n) & mask_;
    }
    // The sample written `back` writes before the most recent one (back 0 = the last write).
    float back(int back) const noexcept {
        return buffer_[static_cast<std::size_t>((write_ - 1 - back) & mask_)];
    }
    // out[0..n) = back(from + n - 1) .. back(from): the n samples up to `from` writes back, oldest
    // first, done as block copies (from + n at most length()).
    void readRun(int from, int n, float* out) const noexcept {
        const int start = (write_ - from - n) & mask_;
        const int first = std::min(n, mask_ + 1 - start);
        std::copy_n(buffer_.data() + start, first, out);
        std::copy_n(buffer_.data(), n - first, out + first);
    }
    // readRun's samples without the copy where they lie in one piece of the ring: a pointer to them
    // there, else readRun into `scratch` (n floats) and scratch. Valid until the next write.
    const float* viewRun(int from, int n, float* scratch) const noexcept {
        const int start = (write_ - from - n) & mask_;
        if (n <= mask_ + 1 - start) return buffer_.data() + start;
        readRun(from, n, scratch);
        return scratch;
    }
    // Where the next n writes go: the ring's own slots where they lie in one piece, else `scratch`.
    // Fill its n floats, then commitRun(that pointer, n): the same as writeRun of them.
    float* runToWrite(int n, float* scratch) noexcept {
        return n <= mask_ + 1 - write_ ? buffer_.data() + write_ : scratch;
    }
    void commitRun(const float* x, int n) noexcept {
        if (x == buffer_.data() + write_ && n <= mask_ + 1 - write_)
            write_ = (write_ + n) & mask_;
        else
            writeRun(x, n);
    }
    // Writes x and returns the sample written `delay` samples before it (delay 0 returns x).
    // delay must be below length().
    float push(float x, int delay) noexcept {
        write(x);
        return back(delay);
    }

    // Delays x[0..n) in place by `delay` samples (below length()): the same as x[k] = push(x[k], delay)
    // for each k in turn, done as block copies. A piece of the run is written whole and then read back;
    // pieces of at most length() - delay samples leave every slot a read needs unwritten until read.
    void delayRun(float* x, int n, int delay) noexcept {
        const int length = mask_ + 1;
        const int piece = length - delay;
        float* b = buffer_.data();
        for (int done = 0; done < n;) {
            const int m = std::min(piece, n - done);
            const int firstWrite = std::min(m, length - write_);
            std::copy_n(x + done, firstWrite, b + write_);
            std::copy_n(x + done + firstWrite, m - firstWrite, b);
            const int read = (write_ - delay) & mask_;
            write_ = (write_ + m) & mask_;
            const int firstRead = std::min(m, length - read);
            std::copy_n(b + read, firstRead, x + done);
            std::copy_n(b, m - firstRead, x + done + firstRead);
            done += m;
        }
    }

private:
    std::vector<float> buffer_;
    int mask_ = -1;
    int write_ = 0;
};

// Delays one channel in place through its ring by `delay` samples.
inline void delayInPlace(DelayRing& ring, float* x, int frames, int delay) noexcept {
    for (int i = 0; i < frames; ++i) x[i] = ring.push(x[i], delay);
}

// Delays the first `channels` channels of a block in place, one ring per channel; an aliased
// (one-channel) block is delayed once.
inline void delayInPlace(DelayRing* rings, StereoBlock block, int channels, int frames, int delay) noexcept {
    for (int c = 0; c < channels; ++c) {
        if (c == 1 && block.aliased()) break;
        delayInPlace(rings[c], block.channel(c), frames, delay);
    }
}

}  // namespace qm
