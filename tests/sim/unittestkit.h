// Helpers for driving a Qtr5Unit directly through the Device interface: a
// transfer that records its completion, setup packets, and a view of a
// configuration set by interface.
#pragma once

#include "sim/descriptorwriter.h"
#include "sim/qtr5unit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace qtr5sim::testing {

using simkm::usb::Clock;
using namespace std::chrono_literals;

// A fixed origin far from the epoch, so tests never depend on the wall clock.
inline const Clock::time_point kOrigin = Clock::time_point{} + std::chrono::hours(1000);

// A test can read the buffer, completion count, status and byte count directly, while the unit
// under test sees just the Transfer interface. The object owns its bytes, so it must outlive any
// use of the pointer Buffer() hands out, and resizing buffer can invalidate that pointer.
class FakeTransfer final : public simkm::usb::Transfer {
public:
    FakeTransfer(UCHAR endpoint, ULONG length, bool shortOk = true)
        : endpoint_(endpoint), shortOk_(shortOk), buffer(length) {}
    FakeTransfer(UCHAR endpoint, std::vector<UCHAR> data)
        : endpoint_(endpoint), shortOk_(true), buffer(std::move(data)) {}

    UCHAR Endpoint() const override { return endpoint_; }
    PUCHAR Buffer() const override { return const_cast<PUCHAR>(buffer.data()); }
    ULONG Length() const override { return static_cast<ULONG>(buffer.size()); }
    bool ShortOk() const override { return shortOk_; }
    void Complete(USBD_STATUS status, ULONG actualLength) override {
        // Counted rather than flagged, so that a transfer completed twice shows up as 2. Done()
        // alone can't tell the two apart.
        ++completions;
        this->status = status;
        actual = actualLength;
    }

    bool Done() const { return completions > 0; }

private:
    UCHAR endpoint_;
    bool shortOk_;

public:
    std::vector<UCHAR> buffer;
    int completions = 0;
    USBD_STATUS status = USBD_STATUS_PENDING;
    ULONG actual = 0;
};

inline USB_DEFAULT_PIPE_SETUP_PACKET Packet(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
    return {type, request, value, index, length};
}

struct Answer {
    ControlResult result;
    std::vector<UCHAR> data;  // the bytes answered
    // Not the inverse of Ok(): a request that failed with some other error is neither.
    bool Stalled() const { return result.status == USBD_STATUS_STALL_PID; }
    bool Ok() const { return USBD_SUCCESS(result.status); }
};

inline Answer Get(Qtr5Unit& unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    // The 16 spare bytes keep a small write past wLength inside the vector, and the 0xEE fill
    // makes a byte that was counted but not written stand out from a zero answer. For wLength 18
    // the buffer holds 34 bytes.
    std::vector<UCHAR> data(setup.wLength + 16u, 0xEE);
    ControlResult result = unit.Control(setup, data.data());
    // Cut to the count the unit reported, so data.size() is the answer's length; a failed request
    // leaves it empty.
    data.resize(USBD_SUCCESS(result.status) ? result.actual : 0);
    return {result, data};
}

inline ControlResult Put(Qtr5Unit& unit, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::vector<UCHAR> data = {}) {
    // Pads with zeros or truncates, so the buffer always holds exactly the wLength bytes the setup
    // packet announces.
    data.resize(setup.wLength);
    return unit.Control(setup, data.data());
}

// Audio Class request to an entity of the audio control interface.
inline USB_DEFAULT_PIPE_SETUP_PACKET EntityRequest(bool get, UCHAR request, UCHAR control, UCHAR channel, UCHAR entity,
                                                   USHORT length) {
    // Control 1 on channel 2 gives wValue 0x0102, and entity 10 gives wIndex 0x0A00, whose low
    // byte addresses interface 0.
    return Packet(get ? 0xA1 : 0x21, request, static_cast<USHORT>(control << 8 | channel),
                  static_cast<USHORT>(entity << 8), length);
}

inline std::vector<UCHAR> Le32(ULONG value) {
    return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
            static_cast<UCHAR>(value >> 24)};
}

inline ULONG ReadLe(const std::vector<UCHAR>& bytes, size_t offset, unsigned size) {
    ULONG value = 0;
    for (unsigned i = 0; i < size; ++i) {
        // Bytes 80 BB read with size 2 give 0xBB80, which is 48000. The size may be at most 4, the
        // width of ULONG, and at() throws when the field runs past the end.
        value |= static_cast<ULONG>(bytes.at(offset + i)) << (8 * i);
    }
    return value;
}

// A failed ASSERT returns from this helper only; the calling test goes on unless it checks for a
// fatal failure itself.
inline void Configure(Qtr5Unit& unit) { ASSERT_TRUE(USBD_SUCCESS(Put(unit, Packet(0x00, 0x09, 1, 0, 0)).status)); }

inline void SelectAlternate(Qtr5Unit& unit, UCHAR interfaceNumber, UCHAR alternate) {
    ASSERT_TRUE(USBD_SUCCESS(Put(unit, Packet(0x01, 0x0B, alternate, interfaceNumber, 0)).status));
}

// A configuration set cut into its interfaces: each interface descriptor with
// the descriptors that follow it up to the next interface or association.
struct InterfaceBlock {
    std::vector<UCHAR> interface;
    std::vector<std::vector<UCHAR>> descriptors;
    UCHAR Number() const { return interface[2]; }
    UCHAR Alternate() const { return interface[3]; }
};

struct ParsedConfiguration {
    std::vector<UCHAR> header;
    std::vector<std::vector<UCHAR>> associations;
    std::vector<InterfaceBlock> interfaces;

    // Returns a copy of the first match, so the result stays valid after the parsed configuration
    // is gone.
    std::optional<InterfaceBlock> Find(UCHAR number, UCHAR alternate) const {
        for (const InterfaceBlock& block : interfaces) {
            if (block.Number() == number && block.Alternate() == alternate) {
                return block;
            }
        }
        return std::nullopt;
    }
};

inline ParsedConfiguration Parse(const std::vector<UCHAR>& set) {
    ParsedConfiguration parsed;
    for (const DescriptorRef& ref : ListDescriptors(set)) {
        // The end is clipped to the set, so a last descriptor whose length overruns a truncated
        // set yields just the bytes present.
        std::vector<UCHAR> bytes(set.begin() + ref.offset, set.begin() + std::min(set.size(), ref.offset + ref.length));
        if (ref.type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            parsed.header = bytes;
        } else if (ref.type == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
            parsed.associations.push_back(bytes);
        } else if (ref.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Each alternate setting opens its own block: interface 1 with alternates 0 and 1
            // gives two, and an endpoint after the second belongs to alternate 1.
            parsed.interfaces.push_back({bytes, {}});
        } else if (!parsed.interfaces.empty()) {
            parsed.interfaces.back().descriptors.push_back(bytes);
        }
    }
    return parsed;
}

}  // namespace qtr5sim::testing
