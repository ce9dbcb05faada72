/*
 * Builds descriptor sets as plain bytes and walks them again. A descriptor grows in a
 * DescriptorBytes, and Take stamps its length; DescriptorWriter::Append then answers the offset
 * that OpenTotal needs. CloseTotal has to come after the last descriptor of its span, because it
 * counts up to the present end of the set.
 */
#include "sim/descriptorwriter.h"

namespace qtr5sim {

DescriptorBytes& DescriptorBytes::Uint(ULONG value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        bytes_.push_back(static_cast<UCHAR>(value >> (8 * i)));
    }
    return *this;
}

DescriptorBytes& DescriptorBytes::U8(unsigned value) { return Uint(value, 1); }
DescriptorBytes& DescriptorBytes::U16(unsigned value) { return Uint(value, 2); }
DescriptorBytes& DescriptorBytes::U24(ULONG value) { return Uint(value, 3); }
DescriptorBytes& DescriptorBytes::U32(ULONG value) { return Uint(value, 4); }

// The bytes are moved out, so the object is spent after this call.
std::vector<UCHAR> DescriptorBytes::Take() {
    bytes_[kLengthField] = static_cast<UCHAR>(bytes_.size());
    return std::move(bytes_);
}

size_t DescriptorWriter::Append(const std::vector<UCHAR>& bytes) {
    size_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return offset;
}

size_t DescriptorWriter::OpenTotal(size_t offset, size_t field) {
    totals_.push_back({offset, field});
    return totals_.size() - 1;
}

void DescriptorWriter::CloseTotal(size_t handle) {
    const Total& total = totals_[handle];
    // A total field that a shortened header no longer holds is left unwritten.
    if (total.offset + total.field + sizeof(USHORT) <= bytes_.size()) {
        WriteU16(bytes_, total.offset + total.field, static_cast<USHORT>(bytes_.size() - total.offset));
    }
}

std::vector<DescriptorRef> ListDescriptors(const std::vector<UCHAR>& set) {
    std::vector<DescriptorRef> found;
    size_t offset = 0;
    while (offset + sizeof(USB_COMMON_DESCRIPTOR) <= set.size()) {
        UCHAR length = set[offset + kLengthField];
        bool hasSubtype = length > kSubtypeField && offset + kSubtypeField < set.size();
        UCHAR subtype = hasSubtype ? set[offset + kSubtypeField] : 0;
        found.push_back({offset, length, set[offset + kTypeField], subtype});
        // A length of 0 would keep the walk at the same offset forever, and 1 would land inside
        // this header.
        if (length < sizeof(USB_COMMON_DESCRIPTOR)) {
            break;
        }
        offset += length;
    }
    return found;
}

USHORT ReadU16(const std::vector<UCHAR>& bytes, size_t offset) {
    return static_cast<USHORT>(bytes[offset] | bytes[offset + 1] << 8);
}

void WriteU16(std::vector<UCHAR>& bytes, size_t offset, USHORT value) {
    bytes[offset] = static_cast<UCHAR>(value);
    bytes[offset + 1] = static_cast<UCHAR>(value >> 8);
}

}  // namespace qtr5sim
