// The streaming engine's threads and transfers: per adapter one system thread
// for render and one for capture keep bulk transfers in flight, their
// completions hand the work to one DPC per direction, and the capture DPC
// moves the audio between the capture packets, the rings and WaveRT. The
// operations are members of CAdapterCommon (engine/adaptercommon_streaming.cpp); this
// header holds the records they use.
#pragma once

#include <wdm.h>

// Transfer descriptors and capture contexts are lookaside entries of this size.
#define AUDIO_TRANSFER_ENTRY_SIZE 48

#define CAPTURE_PACKET_COUNT 40
#define CAPTURE_PACKET_BYTES 16384
#define RENDER_CHAIN_LIMIT 3
#define CAPTURE_CHAIN_LIMIT 8
// The render mix runs this many render units ahead of the captured transfer.
#define RENDER_MIX_DISTANCE 64
// Render units the mix keeps clear of where the bus may be taking the ring.
#define RENDER_MIX_GUARD 16

// A render descriptor (free, in flight or completed) or a capture context
// (only while its transfer is in flight); 48-byte lookaside entries.
struct AudioTransfer {
    PUCHAR Buffer;
    PMDL Mdl;  // always NULL
    ULONG Length;
    PVOID Adapter;
    LIST_ENTRY Link;
};
static_assert(sizeof(AudioTransfer) == AUDIO_TRANSFER_ENTRY_SIZE, "transfer descriptors are 48-byte lookaside entries");

// One capture transfer's data, free or waiting for the capture DPC.
struct CapturePacket {
    LIST_ENTRY Link;
    ULONGLONG FrameCount;  // the capture frame counter when its transfer completed
    ULONG Bytes;           // bytes the transfer brought
    UCHAR Data[CAPTURE_PACKET_BYTES];
};
