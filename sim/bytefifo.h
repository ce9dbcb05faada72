// A byte FIFO on a ring buffer that grows as needed.
#pragma once

#include <simkm/machineonly.h>

#include <basetsd.h>

#include <cstddef>
#include <vector>

namespace qtr5sim {

class ByteFifo {
public:
    size_t Size() const { return size_; }
    void Clear();
    void Push(const UCHAR* data, size_t length);
    // Moves up to length bytes from the front into out; answers how many.
    size_t Pop(UCHAR* out, size_t length);
    void Drop(size_t length);

private:
    void Grow(size_t needed);

    std::vector<UCHAR> ring_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace qtr5sim
