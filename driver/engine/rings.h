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
// Regions come from lookaside entries of this size.
#define WAVERT_REGION_ENTRY_SIZE 40
static_assert(sizeof(WaveRtRegion) <= WAVERT_REGION_ENTRY_SIZE, "WaveRT regions come from 40-byte lookaside entries");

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
    ULONG DeviceBytes;  // container bytes of one device sample
    ULONG StreamChannels;
    ULONG StreamBytes;  // bytes of one WaveRT sample
};

// Bulk packet sizes of the bus speeds.
#define SUPER_SPEED_PACKET_BYTES 1024
#define HIGH_SPEED_PACKET_BYTES 512
#define FULL_SPEED_PACKET_BYTES 64

// Packet size of a bus speed code.
ULONG BusPacketSize(_In_ ULONG SpeedCode);
// Frames carried by a byte count of USB packets.
ULONG BusBytesToFrames(_In_ ULONG SpeedCode, _In_ ULONG SampleRate, _In_ ULONG Bytes);

// Adds the queued render regions into the unit of UnitBytes at Target,
// frame by frame with saturation; regions used up go back to the lookaside
// list. With no region queued the unit is cleared. Without a target the
// unit's frames are consumed and nothing is written (a unit too late to mix).
// Returns the frames of stream data consumed.
ULONG MixRegionsIntoUnit(_In_ const RegionQueue* Queue, _Out_writes_bytes_opt_(UnitBytes) PUCHAR Target,
                         _In_ ULONG UnitBytes, _In_ const StreamLayout* Layout);

// Fills the queued capture regions from Bytes of USB packets at Data (a whole
// number of packets); completed regions go back to the lookaside list, each
// first passed to Completed when it is given. Returns the frames written.
typedef VOID (*CompletedRegionRoutine)(const UCHAR* Start, ULONG Length);
ULONG ConvertPacketsToRegions(_In_ const RegionQueue* Queue, _In_ const UCHAR* Data, _In_ ULONG Bytes,
                              _In_ const StreamLayout* Layout, _In_ CompletedRegionRoutine Completed);

// Clears played data one lead behind the play position, at most three
// advances per call and never past Limit bytes from the clear position, then
// moves the play position on by Advance bytes.
VOID ClearPlayedRenderData(_Inout_ RenderRing* Ring, _In_ ULONG Advance, _In_ ULONG Limit);

// Limit lowered to the distance from the clear position to the nearest write
// position of a started private client that lies inside the ring (0 when a
// client writes at the clear position). Clients is the adapter's client list
// of AsioClientContext links; its lock is held by the caller.
ULONG LimitClearingToClients(_In_ const LIST_ENTRY* Clients, _In_ ULONG ClearPosition, _In_ ULONG Capacity,
                             _In_ ULONG Limit);

// How far To lies ahead of From on a ring of Capacity bytes; both below
// Capacity (no power of two, so a difference is never left to wrap).
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG RingDistance(_In_ ULONG From, _In_ ULONG To, _In_ ULONG Capacity);

// Whether the unit at Offset starts inside the Bytes of a ring of Capacity
// that follow Start (Bytes at least Capacity: the whole ring).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsInRingSpan(_In_ ULONG Offset, _In_ ULONG Start, _In_ ULONG Bytes, _In_ ULONG Capacity);

// Where frames sit in the render ring: packets of PacketSize bytes, each
// starting with FramesPerPacket frames of FrameBytes, samples of SampleBytes.
struct RingFrameLayout {
    ULONG SampleBytes;
    ULONG FrameBytes;
    ULONG PacketSize;
    ULONG FramesPerPacket;
};

// The ring offset of frame index Frame (frame 0 at offset 0, wrapping).
ULONG RingOffsetOfFrame(_In_ const RingFrameLayout* Layout, _In_ ULONGLONG Frame, _In_ ULONG Capacity);
// The ring bytes that Frames frames take from a packet's start.
ULONG RingBytesOfFrames(_In_ const RingFrameLayout* Layout, _In_ ULONG Frames);

// At most the ring bytes that Count samples take from any sample's place on,
// padding included; Capacity when more or when the layout holds no sample.
ULONG RingBytesOfSamples(_In_ const RingFrameLayout* Layout, _In_ ULONG Count, _In_ ULONG Capacity);

// Adds Count little-endian signed samples of the layout's width into the ring
// from Offset on, with saturation, past each packet's padding and on at the
// ring's start; answers the offset after the last sample. An offset off the
// samples' places is taken back to the place it lies in. The caller holds the
// ring lock.
ULONG AddSamplesToRenderRing(_Inout_ RenderRing* Ring, _In_ ULONG Offset, _In_reads_(Count) const UCHAR* Samples,
                             _In_ ULONG Count, _In_ const RingFrameLayout* Layout);

// Copies up to Wanted bytes from the capture ring at a client's read
// position; answers the bytes copied and moves the position on. An unplaced
// position (or a request larger than the ring) is placed at the newest data
// and nothing is copied.
ULONG CopyFromCaptureRing(_In_ const CaptureRing* Ring, _Inout_ PULONG Position,
                          _Out_writes_bytes_to_(Wanted, return) PUCHAR Target, _In_ ULONG Wanted);

// Appends Bytes to the capture ring, wrapping at its end; nothing for 0 bytes
// or more than the ring holds.
VOID AppendToCaptureRing(_Inout_ CaptureRing* Ring, _In_ const UCHAR* Data, _In_ ULONG Bytes);
