// The render mix and the capture conversion written sample by sample and
// byte by byte, as plainly as they are specified: the model that the
// driver's word-wide routines are checked against.
#pragma once

#include "engine/rings.h"

#include <cstdint>

namespace streamingtest::reference {

// Left-justifies the little-endian sample, so that every width shares one sign bit and one full
// scale: bytes 01 02 83 become 0x83020100. The width must be 1 to 4, or the shift count wraps.
inline LONG Widen(const UCHAR* sample, ULONG bytes) {
    uint32_t value = 0;
    for (ULONG i = 0; i < bytes; i++) value |= uint32_t{sample[i]} << (8 * (4 - bytes + i));
    return static_cast<LONG>(value);
}

// Inverse of Widen: keeps the top bytes and cuts the rest without rounding, so 0x12345678 in two
// bytes is stored as 34 12.
inline void Store(UCHAR* sample, LONG value, ULONG bytes) {
    for (ULONG i = 0; i < bytes; i++) {
        sample[i] = static_cast<UCHAR>(static_cast<uint32_t>(value) >> (8 * (4 - bytes + i)));
    }
}

inline LONG Saturate(int64_t sum) {
    return sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : static_cast<LONG>(sum));
}

// Both fields move together as frames are taken, in the caller's array, so what is left of an
// unfinished region can be compared afterwards.
struct Region {
    UCHAR* cursor;
    ULONG remaining;
};

// Mixes regions (taken from the front, in order) into the unit; answers how
// many regions were used up or dropped.
inline size_t Mix(Region* regions, size_t count, UCHAR* target, ULONG unitBytes, const StreamLayout& l) {
    const ULONG streamFrame = l.StreamChannels * l.StreamBytes;
    const ULONG deviceFrame = l.DeviceChannels * l.DeviceBytes;
    const ULONG mixed = l.DeviceChannels < l.StreamChannels ? l.DeviceChannels : l.StreamChannels;
    // One-byte samples on either side are not added, yet their frames are still used up below.
    const bool adds = l.DeviceBytes >= 2 && l.DeviceBytes <= 4 && l.StreamBytes >= 2 && l.StreamBytes <= 4;
    if (count == 0) {
        for (ULONG i = 0; i < unitBytes; i++) target[i] = 0;
        return 0;
    }
    ULONG left = unitBytes / l.PacketSize * l.FramesPerPacket;
    UCHAR* packet = target;
    UCHAR* frame = target;
    ULONG k = 0;
    size_t used = 0;
    while (left > 0 && used < count) {
        Region& r = regions[used];
        // A part frame drops the region and ends the mix even with frames left to fill. An empty
        // region passes this check and is counted as used below.
        if (r.remaining % streamFrame != 0) return used + 1;
        while (left > 0 && r.remaining > 0) {
            for (ULONG c = 0; c < mixed && adds; c++) {
                UCHAR* slot = frame + c * l.DeviceBytes;
                int64_t sum = int64_t{Widen(slot, l.DeviceBytes)} + Widen(r.cursor + c * l.StreamBytes, l.StreamBytes);
                Store(slot, Saturate(sum), l.DeviceBytes);
            }
            frame += deviceFrame;
            r.cursor += streamFrame;
            r.remaining -= streamFrame;
            left--;
            // Frames may not fill a packet: 8 frames of 32 two-byte channels take 512 of 1024
            // bytes, so the padding is skipped here. k runs on across regions.
            if (++k % l.FramesPerPacket == 0) {
                packet += l.PacketSize;
                frame = packet;
            }
        }
        if (r.remaining == 0) used++;
    }
    return used;
}

// Converts whole packets into regions; answers how many regions were
// completed or dropped.
inline size_t Convert(Region* regions, size_t count, const UCHAR* data, ULONG bytes, const StreamLayout& l) {
    const ULONG s = l.StreamBytes;
    const ULONG d = l.DeviceBytes;
    const ULONG streamFrame = l.StreamChannels * s;
    const UCHAR pad = s == 1 ? 0x80 : 0x00;
    // Eight-bit samples are unsigned, wider ones signed; the top bit flips only when exactly one
    // side is 8-bit, turning 0x84 into 0x04.
    const UCHAR flip = (s == 1) != (d == 1) ? 0x80 : 0x00;
    const UCHAR* packet = data;
    const UCHAR* source = data;
    ULONG k = 0;
    size_t used = 0;
    while (bytes > 0 && used < count) {
        Region& r = regions[used];
        // Unlike in Mix, an empty region ends the work here; going on would wrap its count below
        // zero.
        if (r.remaining == 0 || r.remaining % streamFrame != 0) return used + 1;
        while (bytes > 0) {
            for (ULONG c = 0; c < l.StreamChannels; c++) {
                UCHAR* out = r.cursor + c * s;
                if (c < l.DeviceChannels) {
                    if (d > s) source += d - s;
                    // Missing low bytes are padded first: two bytes 05 86 widened to four give 00
                    // 00 05 86.
                    for (ULONG i = 0; i < s; i++) out[i] = s - i <= d ? static_cast<UCHAR>(*source++ ^ flip) : pad;
                } else {
                    for (ULONG i = 0; i < s; i++) out[i] = pad;
                }
            }
            if (++k % l.FramesPerPacket == 0) {
                packet += l.PacketSize;
                // Counted per packet, so a length that is not a whole number of packets would
                // wrap.
                bytes -= l.PacketSize;
                source = packet;
            } else if (l.DeviceChannels > l.StreamChannels) {
                source += (l.DeviceChannels - l.StreamChannels) * d;
            }
            r.cursor += streamFrame;
            r.remaining -= streamFrame;
            if (r.remaining == 0) {
                used++;
                break;
            }
        }
    }
    return used;
}

}  // namespace streamingtest::reference
