// Composes USB descriptor sets: single descriptors whose bLength follows their
// size, appended to a set whose 16-bit totals (configuration wTotalLength,
// class-specific header wTotalLength) are patched when their span closes.
#pragma once

#include <simkm/machineonly.h>

#include <basetsd.h>
#include <usbspec.h>

#include <bit>
#include <cstddef>
#include <type_traits>
#include <cstring>
#include <vector>

namespace qtr5sim {

// Every descriptor starts with bLength and bDescriptorType; a class-specific
// one goes on with bDescriptorSubtype.
inline constexpr size_t kLengthField = offsetof(USB_COMMON_DESCRIPTOR, bLength);
inline constexpr size_t kTypeField = offsetof(USB_COMMON_DESCRIPTOR, bDescriptorType);
inline constexpr size_t kSubtypeField = sizeof(USB_COMMON_DESCRIPTOR);

// What a descriptor being composed carries in the length fields the writer
// computes: bLength until Take, a wTotalLength until its span closes.
inline constexpr UCHAR kComputedLength = 0;
inline constexpr USHORT kComputedTotal = 0;

// One descriptor being composed: a layout struct of its fixed fields (a
// <usbspec.h> or classdescriptors.h one), then any variable fields, each
// little-endian. Take sets bLength to the size.
//
//     DescriptorBytes unit(Uac2FeatureUnit{
//         .bLength = kComputedLength,
//         .bDescriptorType = kCsInterface,
//         .bDescriptorSubtype = kAcFeatureUnit,
//         .bUnitID = id,
//         .bSourceID = source,
//     });
//     unit.U32(masterControls);  // bmaControls(0)
//     unit.U8(0);                // iFeature
//     std::vector<UCHAR> bytes = unit.Take();
class DescriptorBytes {
public:
    template <typename Fields>
    explicit DescriptorBytes(const Fields& fixed) {
        Append(fixed);
    }

    // Fields laid out by a byte-packed struct, copied as they are in memory:
    // the wire order on a little-endian host, the only kind this builds on.
    template <typename Fields>
    DescriptorBytes& Append(const Fields& fields) {
        static_assert(std::is_trivially_copyable_v<Fields> && std::is_standard_layout_v<Fields>);
        static_assert(alignof(Fields) == 1, "descriptor layouts are byte-packed");
        static_assert(std::endian::native == std::endian::little, "multi-byte fields are copied in host order");
        // resize and copy rather than a range insert, which GCC 12 at -O3
        // wrongly reports as an overflow of the still empty vector.
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof(Fields));
        std::memcpy(bytes_.data() + at, &fields, sizeof(Fields));
        return *this;
    }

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

// A descriptor of fixed fields only.
template <typename Fields>
std::vector<UCHAR> FixedDescriptor(const Fields& fields) {
    return DescriptorBytes(fields).Take();
}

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
