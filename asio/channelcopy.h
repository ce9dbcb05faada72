// The copies between the units' interleaved frames and the host's per-channel
// buffers. Unit frames hold slotsPerFrame 32-bit slots; ASIO channel c of unit
// u is slot c - firstOf[u] of every frame of that unit.
#pragma once

#include <windows.h>

#define ASIO_MAX_UNITS 3
#define ASIO_MAX_CHANNELS 96

// Which unit serves each ASIO channel of one direction, and the first channel
// of each unit. Entries from count on are 0.
struct ChannelMap {
    ULONG unitOf[ASIO_MAX_CHANNELS];
    ULONG firstOf[ASIO_MAX_UNITS];
    ULONG count;
};

// The active channels of one direction, in the host's order, and the
// host's double buffers (2 x frames samples each, buffer 1 after buffer 0).
struct ActiveChannels {
    ULONG count;
    LONG channel[ASIO_MAX_CHANNELS];
    LONG* buffer[ASIO_MAX_CHANNELS];
};

// Unit blocks of one half: one frame array per unit.
struct UnitFrames {
    LONG* unit[ASIO_MAX_UNITS];
    ULONG frames;
    ULONG slotsPerFrame;
};

// Each active input's slot out of its unit's frames into host buffer hostIndex.
VOID DeinterleaveInput(_In_ const ChannelMap* map, _In_ const ActiveChannels* inputs, _In_ const UnitFrames* source,
                       _In_ ULONG hostIndex);

// Each active output's host buffer hostIndex into its slot of its unit's frames.
VOID InterleaveOutput(_In_ const ChannelMap* map, _In_ const ActiveChannels* outputs, _In_ const UnitFrames* target,
                      _In_ ULONG hostIndex);
