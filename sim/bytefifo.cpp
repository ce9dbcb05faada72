/*
 * Keeps bytes in arrival order in a ring whose content starts at head_ and wraps at the end of the
 * storage; Push grows the ring first, Pop copies and then drops.
 */
#include "sim/bytefifo.h"

#include <algorithm>
#include <cstring>

namespace qtr5sim {

void ByteFifo::Clear() {
    head_ = 0;
    size_ = 0;
}

void ByteFifo::Grow(size_t needed) {
    if (needed <= ring_.size()) {
        return;
    }
    // Pop copies the content unwrapped to the front of the larger buffer but also empties the
    // FIFO, so head_ and size_ are set again after the swap. Doubling at least keeps repeated
    // small pushes cheap.
    std::vector<UCHAR> larger(std::max(needed, ring_.size() * 2));
    size_t count = size_;
    Pop(larger.data(), count);
    ring_.swap(larger);
    head_ = 0;
    size_ = count;
}

void ByteFifo::Push(const UCHAR* data, size_t length) {
    if (length == 0) {
        return;
    }
    Grow(size_ + length);
    size_t tail = (head_ + size_) % ring_.size();
    size_t first = std::min(length, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, data, first);
    std::memcpy(ring_.data(), data + first, length - first);
    size_ += length;
}

size_t ByteFifo::Pop(UCHAR* out, size_t length) {
    length = std::min(length, size_);
    if (length == 0) {
        return 0;
    }
    size_t first = std::min(length, ring_.size() - head_);
    std::memcpy(out, ring_.data() + head_, first);
    std::memcpy(out + first, ring_.data(), length - first);
    Drop(length);
    return length;
}

void ByteFifo::Drop(size_t length) {
    length = std::min(length, size_);
    if (length == 0) {
        return;
    }
    head_ = (head_ + length) % ring_.size();
    size_ -= length;
}

}  // namespace qtr5sim
