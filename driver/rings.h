// The adapter's two rings between the USB transfers and the clients, and the
// sample work done on them once per captured transfer: the render mix of
// WaveRT regions with saturation, the conversion of capture packets into
// WaveRT regions, the clearing of played render data, and the append to the
// capture ring. The routines work on plain ring and queue structures, so the
// adapter's members (rings.cpp) pass them their state.
//
// Bus layout: every USB packet of P bytes starts with F frames of the
// direction's device format, F being the frames that 32-bit slots of the
// bus's channel count fill exactly (8, or 4 on HighSpeed below 100000 Hz).
// With smaller containers the rest of each packet is padding.
#pragma once

#include <wdm.h>

// Bytes of each ring (1.5 MiB; not a power of two).
#define STREAM_RING_BYTES 0x180000UL

// Bus speed codes.
#define BUS_SPEED_SUPER 3
#define BUS_SPEED_HIGH 2
#define BUS_SPEED_OTHER 0

// A stretch of a WaveRT buffer queued for the engine to fill or drain.
struct WaveRtRegion {
    LIST_ENTRY Link;
    PUCHAR Start;
    PUCHAR Cursor;
    ULONG Remaining;
};

// One direction's region queue: the list, its lock and where entries go back.
struct RegionQueue {
    PLIST_ENTRY Head;
    PKSPIN_LOCK Lock;
    PNPAGED_LOOKASIDE_LIST Lookaside;
};

struct RenderRing {
    ULONG Capacity;
    ULONG ClearPosition;  // where the next clearing of played data starts
    ULONG PlayPosition;   // estimate of where the device plays
    ULONG Lead;           // distance kept between clearing and playing
    KSPIN_LOCK Lock;      // held by every writer that adds into Data
    UCHAR Data[STREAM_RING_BYTES];
};

struct CaptureRing {
    ULONG WriteIndex;
    ULONGLONG SampleBase;  // capture frame number of byte offset 0 in this lap
    UCHAR Data[STREAM_RING_BYTES];
};

// How one direction's frames sit on the bus and in WaveRT.
struct StreamLayout {
    ULONG PacketSize;       // P
    ULONG FramesPerPacket;  // F
    ULONG DeviceChannels;
    ULONG DeviceBytes;      // container bytes of one device sample
    ULONG StreamChannels;
    ULONG StreamBytes;      // bytes of one WaveRT sample
};

// Packet size of a bus speed code: 1024, 512 or 64 bytes.
ULONG BusPacketSize(ULONG SpeedCode);
// Frames carried by a byte count of USB packets.
ULONG BusBytesToFrames(ULONG SpeedCode, ULONG SampleRate, ULONG Bytes);

// Adds the queued render regions into the unit of UnitBytes at Target,
// frame by frame with saturation; regions used up go back to the lookaside
// list. With no region queued the unit is cleared. Returns the frames of
// stream data consumed.
ULONG MixRegionsIntoUnit(const RegionQueue* Queue, PUCHAR Target, ULONG UnitBytes, const StreamLayout* Layout);

// Fills the queued capture regions from Bytes of USB packets at Data (a whole
// number of packets); completed regions go back to the lookaside list, each
// first passed to Completed when it is given. Returns the frames written.
typedef VOID (*CompletedRegionRoutine)(const UCHAR* Start, ULONG Length);
ULONG ConvertPacketsToRegions(const RegionQueue* Queue, const UCHAR* Data, ULONG Bytes, const StreamLayout* Layout,
                              CompletedRegionRoutine Completed);

// Clears played data one lead behind the play position, at most three
// advances per call and never past Limit bytes from the clear position, then
// moves the play position on by Advance bytes.
VOID ClearPlayedRenderData(RenderRing* Ring, ULONG Advance, ULONG Limit);

// Limit lowered to the distance from the clear position to the nearest write
// position of a started private client that lies inside the ring (0 when a
// client writes at the clear position). Clients is the adapter's client list
// of AsioClientContext links; its lock is held by the caller.
ULONG LimitClearingToClients(const LIST_ENTRY* Clients, ULONG ClearPosition, ULONG Capacity, ULONG Limit);

// Whether the unit at Offset starts inside the Bytes of a ring of Capacity
// that follow Start (Bytes at least Capacity: the whole ring).
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN IsInRingSpan(_In_ ULONG Offset, _In_ ULONG Start, _In_ ULONG Bytes, _In_ ULONG Capacity);

// Adds Count signed 32-bit samples into the ring from Offset on, with
// saturation, continuing at the ring's start; the caller holds the ring lock.
VOID AddSamplesToRenderRing(RenderRing* Ring, ULONG Offset, const LONG* Samples, ULONG Count);

// Appends Bytes to the capture ring, wrapping at its end; nothing for 0 bytes
// or more than the ring holds.
VOID AppendToCaptureRing(CaptureRing* Ring, const UCHAR* Data, ULONG Bytes);
