// Composes USB descriptor sets: single descriptors whose bLength follows their
// size, appended to a set whose 16-bit totals (configuration wTotalLength,
// class-specific header wTotalLength) are patched when their span closes.
#pragma once

#include <simkm/machineonly.h>

#include <basetsd.h>

#include <cstddef>
#include <vector>

namespace qtr5sim {

// One descriptor being composed: bLength and bDescriptorType come first.
class DescriptorBytes {
public:
    explicit DescriptorBytes(UCHAR type);
    DescriptorBytes& U8(unsigned value);
    DescriptorBytes& U16(unsigned value);
    DescriptorBytes& U24(ULONG value);
    DescriptorBytes& U32(ULONG value);
    // Writes value as `bytes` little-endian bytes.
    DescriptorBytes& Uint(ULONG value, unsigned bytes);
    std::vector<UCHAR> Take();

private:
    std::vector<UCHAR> bytes_;
};

class DescriptorWriter {
public:
    // Appends bytes verbatim (one descriptor, several, or none) and answers
    // the offset where they start.
    size_t Append(const std::vector<UCHAR>& bytes);
    size_t Size() const { return bytes_.size(); }

    // A total field `field` bytes into the descriptor at `offset`; it receives
    // the number of bytes from `offset` to the end of the set at CloseTotal.
    size_t OpenTotal(size_t offset, size_t field);
    void CloseTotal(size_t handle);

    const std::vector<UCHAR>& Bytes() const { return bytes_; }

private:
    struct Total {
        size_t offset;
        size_t field;
    };
    std::vector<UCHAR> bytes_;
    std::vector<Total> totals_;
};

// A descriptor found in a set: its offset and bLength (0 and past-end ones included).
struct DescriptorRef {
    size_t offset;
    UCHAR length;
    UCHAR type;
    UCHAR subtype;  // byte 2 when present, else 0
};

// Walks the set by bLength; stops at a zero bLength or a descriptor whose
// header does not fit (that one is still listed).
std::vector<DescriptorRef> ListDescriptors(const std::vector<UCHAR>& set);

USHORT ReadU16(const std::vector<UCHAR>& bytes, size_t offset);
void WriteU16(std::vector<UCHAR>& bytes, size_t offset, USHORT value);

}  // namespace qtr5sim
