// The ring routines: render mix, capture conversion, clearing of played render
// data, saturating adds into the render ring and the capture-ring append.
// They run in the capture DPC once per captured transfer.
#include "rings.h"

#include "adaptercommon.h"
#include "adapterstartup.h"
#include "clientpath.h"
#include "miniportwavert.h"
#include "trace.h"

namespace {

// A device or WaveRT sample as a left-justified 32-bit value.
LONG WidenSample(const UCHAR* Sample, ULONG Bytes) {
    // Samples are little-endian, and the lowest container byte moves up so that the sign bit lands
    // in bit 31. The 16-bit bytes 34 12 become 0x12340000, which puts all widths on one scale for
    // adding. Other widths give 0.
    switch (Bytes) {
    case 2:
        return (LONG)((ULONG)Sample[0] << 16 | (ULONG)Sample[1] << 24);
    case 3:
        return (LONG)((ULONG)Sample[0] << 8 | (ULONG)Sample[1] << 16 | (ULONG)Sample[2] << 24);
    case 4:
        return (LONG)((ULONG)Sample[0] | (ULONG)Sample[1] << 8 | (ULONG)Sample[2] << 16 | (ULONG)Sample[3] << 24);
    default:
        return 0;
    }
}

// Stores the top Bytes bytes of a left-justified value.
VOID StoreSample(PUCHAR Sample, LONG Value, ULONG Bytes) {
    // The shift starts at the lowest byte kept: for two bytes it is 16, then 24, so 0x12345678 is
    // stored as 34 12. Lower bits are cut off without rounding. Bytes must not exceed 4.
    const ULONG bits = (ULONG)Value;
    for (ULONG i = 0; i < Bytes; i++) Sample[i] = (UCHAR)(bits >> (8 * (4 - Bytes + i)));
}

// The sum is formed in 64 bits because two 32-bit samples can overflow. 0x7FFFFFFF plus 1 stays
// 0x7FFFFFFF instead of turning into the most negative value, which would be heard as a loud
// click.
LONG SaturatedSum(LONG A, LONG B) {
    const LONGLONG sum = (LONGLONG)A + B;
    if (sum > 2147483647LL) return 2147483647L;
    if (sum < -2147483648LL) return (LONG)-2147483648LL;
    return (LONG)sum;
}

// The widths WidenSample can read; others would come back as 0.
BOOLEAN IsMixableWidth(ULONG Bytes) { return Bytes >= 2 && Bytes <= 4; }

// How far To lies ahead of From on a ring of Capacity bytes; both below Capacity.
ULONG RingDistance(ULONG From, ULONG To, ULONG Capacity) { return To >= From ? To - From : Capacity - From + To; }

// The caller holds the queue's lock for as long as it uses the returned region, which stays
// linked.
WaveRtRegion* HeadRegion(const RegionQueue* Queue) {
    return IsListEmpty(Queue->Head) ? NULL : CONTAINING_RECORD(Queue->Head->Flink, WaveRtRegion, Link);
}

// The list must not be empty. The link's address is handed back as the entry's address, so Link
// has to stay the first member of WaveRtRegion.
VOID FreeHeadRegion(const RegionQueue* Queue) { ExFreeToNPagedLookasideList(Queue->Lookaside, RemoveHeadList(Queue->Head)); }

// Adds one WaveRT frame into one device frame.
VOID MixFrame(PUCHAR DeviceFrame, const UCHAR* StreamFrame, ULONG Channels, ULONG DeviceBytes, ULONG StreamBytes) {
    // The slot is read, summed and written back, so what the unit already holds stays in the mix.
    // Device channels beyond Channels are not touched.
    for (ULONG c = 0; c < Channels; c++) {
        PUCHAR slot = DeviceFrame + c * DeviceBytes;
        LONG sum = SaturatedSum(WidenSample(slot, DeviceBytes), WidenSample(StreamFrame + c * StreamBytes, StreamBytes));
        StoreSample(slot, sum, DeviceBytes);
    }
}

// Writes one WaveRT sample of StreamBytes from a device sample of DeviceBytes
// (or padding without one): the device's most significant bytes land in the
// output's most significant bytes; 8-bit PCM is unsigned.
VOID ConvertSample(PUCHAR Out, const UCHAR* In, ULONG StreamBytes, ULONG DeviceBytes) {
    const UCHAR pad = StreamBytes == 1 ? 0x80 : 0x00;
    // 8-bit samples are unsigned and wider ones signed, so the top bit flips only when exactly one
    // side is 8-bit. In that case just one byte is copied, so the flip cannot hit a lower byte.
    const UCHAR flip = (StreamBytes == 1) != (DeviceBytes == 1) ? 0x80 : 0x00;
    if (In == NULL) {
        for (ULONG i = 0; i < StreamBytes; i++) Out[i] = pad;
        return;
    }
    // Skips the low bytes that do not fit. From 16 to 8 bits, 34 12 leaves 12, stored as 0x92
    // after the flip; from 16 to 32 bits nothing is skipped and the result is 00 00 34 12.
    if (DeviceBytes > StreamBytes) In += DeviceBytes - StreamBytes;
    for (ULONG i = 0; i < StreamBytes; i++) Out[i] = StreamBytes - i <= DeviceBytes ? (UCHAR)(*In++ ^ flip) : pad;
}

}  // namespace

ULONG BusPacketSize(ULONG SpeedCode) {
    switch (SpeedCode) {
    case BUS_SPEED_SUPER:
        return 1024;
    case BUS_SPEED_HIGH:
        return 512;
    default:
        return 64;
    }
}

// Multiplying first also counts the share of a partial packet: 512 bytes on SuperSpeed are 4
// frames. The 32-bit product limits Bytes to below 512 MiB.
ULONG BusBytesToFrames(ULONG SpeedCode, ULONG SampleRate, ULONG Bytes) {
    switch (SpeedCode) {
    case BUS_SPEED_SUPER:
        return Bytes * 8 / 1024;
    case BUS_SPEED_HIGH:
        return SampleRate >= 100000 ? Bytes * 8 / 512 : Bytes * 4 / 512;
    default:
        return Bytes * 8 / 64;
    }
}

ULONG MixRegionsIntoUnit(const RegionQueue* Queue, PUCHAR Target, ULONG UnitBytes, const StreamLayout* Layout) {
    const ULONG packet = Layout->PacketSize;
    const ULONG perPacket = Layout->FramesPerPacket;
    const ULONG d = Layout->DeviceBytes;
    const ULONG s = Layout->StreamBytes;
    const ULONG deviceFrame = Layout->DeviceChannels * d;
    const ULONG streamFrame = Layout->StreamChannels * s;
    const ULONG mixed = Layout->DeviceChannels < Layout->StreamChannels ? Layout->DeviceChannels : Layout->StreamChannels;
    const BOOLEAN adds = IsMixableWidth(d) && IsMixableWidth(s);
    // A zero packet size or zero frames per packet gives no frames, so the loop never reaches the
    // modulo by perPacket.
    ULONG left = packet != 0 ? UnitBytes / packet * perPacket : 0;
    ULONG consumed = 0;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(Queue->Lock, &lock);
    // Only an empty queue clears the unit. Otherwise the regions are added onto its contents, and
    // whatever lies past the last mixed frame stays as it was.
    if (IsListEmpty(Queue->Head)) {
        KeReleaseInStackQueuedSpinLock(&lock);
        RtlZeroMemory(Target, UnitBytes);
        return 0;
    }
    PUCHAR packetStart = Target;
    PUCHAR frame = Target;
    ULONG k = 0;
    WaveRtRegion* region;
    while (left > 0 && (region = HeadRegion(Queue)) != NULL) {
        // Remaining is unsigned and falls by whole frames, so a partial frame would make it wrap
        // instead of reaching 0. Such a region is dropped and the mix ends for this unit, with the
        // frames so far still reported.
        if (streamFrame == 0 || region->Remaining % streamFrame != 0) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Render region of %lu bytes is no whole number of frames",
                        region->Remaining);
            FreeHeadRegion(Queue);
            break;
        }
        while (left > 0 && region->Remaining > 0) {
            // With a width that cannot be mixed, the frames are still consumed and counted, so the
            // stream keeps moving without being added.
            if (adds) MixFrame(frame, region->Cursor, mixed, d, s);
            frame += deviceFrame;
            region->Cursor += streamFrame;
            region->Remaining -= streamFrame;
            left--;
            consumed++;
            // Jumps over the padding at the packet's end. With 1024-byte packets of 8 frames and
            // 12-byte device frames, the data ends at byte 96 and the next frame is at 1024. k
            // runs on across regions, so a new region continues in the middle of a packet.
            if (++k % perPacket == 0) {
                packetStart += packet;
                frame = packetStart;
            }
        }
        // A region only partly drained stays at the head, and its Cursor tells the next unit where
        // to go on.
        if (region->Remaining == 0) FreeHeadRegion(Queue);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return consumed;
}

ULONG ConvertPacketsToRegions(const RegionQueue* Queue, const UCHAR* Data, ULONG Bytes, const StreamLayout* Layout,
                              CompletedRegionRoutine Completed) {
    const ULONG packet = Layout->PacketSize;
    const ULONG perPacket = Layout->FramesPerPacket;
    const ULONG d = Layout->DeviceBytes;
    const ULONG s = Layout->StreamBytes;
    const ULONG deviceChannels = Layout->DeviceChannels;
    const ULONG streamChannels = Layout->StreamChannels;
    const ULONG streamFrame = streamChannels * s;
    // Bytes must be a whole number of packets because left falls by one packet at a time; a
    // remainder would make it wrap below zero and run past Data.
    if (streamFrame == 0 || packet == 0 || perPacket == 0 || Bytes % packet != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Capture of %lu bytes not converted: %lu channels of %lu bytes",
                    Bytes, streamChannels, s);
        return 0;
    }
    // Device channels the stream does not take are stepped over after each frame: 8 device
    // channels of 3 bytes into a stereo stream skip 18 bytes.
    const ULONG skipped = deviceChannels > streamChannels ? (deviceChannels - streamChannels) * d : 0;
    ULONG written = 0;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(Queue->Lock, &lock);
    const UCHAR* packetStart = Data;
    const UCHAR* source = Data;
    ULONG left = Bytes;
    ULONG k = 0;
    WaveRtRegion* region;
    while (left > 0 && (region = HeadRegion(Queue)) != NULL) {
        // A region that is empty or holds a partial frame is returned without calling Completed,
        // and the rest of this capture data is not converted.
        if (region->Remaining == 0 || region->Remaining % streamFrame != 0) {
            FreeHeadRegion(Queue);
            break;
        }
        while (left > 0) {
            PUCHAR out = region->Cursor;
            for (ULONG c = 0; c < streamChannels; c++) {
                if (c < deviceChannels) {
                    ConvertSample(out + c * s, source, s, d);
                    source += d;
                } else {
                    // A stream channel the device lacks is filled with silence, and source stays
                    // where it is.
                    ConvertSample(out + c * s, NULL, s, d);
                }
            }
            // At a packet's last frame source is set afresh from packetStart, which passes both
            // the unused channels and the padding.
            if (++k % perPacket == 0) {
                packetStart += packet;
                left -= packet;
                source = packetStart;
            } else {
                source += skipped;
            }
            written++;
            region->Cursor += streamFrame;
            region->Remaining -= streamFrame;
            if (region->Remaining == 0) {
                // Called before the entry is freed, since Start and Cursor are read from it.
                // Cursor has reached the end, so the difference is the region's full length. The
                // routine runs with the queue's spin lock held and must not take it again.
                if (Completed != NULL) Completed(region->Start, (ULONG)(region->Cursor - region->Start));
                FreeHeadRegion(Queue);
                break;
            }
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return written;
}

// Capacity must not be 0, as it is the divisor throughout. With Play at 10000, Lead 4000, Clear
// 5000 and Advance 256, the target is 6000 and the gap 1000; the cap of 768 wins, so Clear moves
// to 5768 and Play to 10256.
VOID ClearPlayedRenderData(RenderRing* Ring, ULONG Advance, ULONG Limit) {
    const ULONG capacity = Ring->Capacity;
    const ULONG clear = Ring->ClearPosition % capacity;
    // Positions are compared around the ring: the capacity is no power of
    // two, so a difference is never left to wrap in 32 bits.
    const ULONG behind = RingDistance(Ring->Lead % capacity, Ring->PlayPosition % capacity, capacity);
    ULONG clearable = RingDistance(clear, behind, capacity);
    if (clearable > Limit) clearable = Limit;
    // The cap bounds the work of one call while still letting clearing catch up after it has
    // fallen behind.
    if (clearable > 3 * Advance) clearable = 3 * Advance;

    // Splits the stretch at the ring's end: 768 bytes from 100 before the end clear 100 there and
    // 668 at the start.
    const ULONG toEnd = capacity - clear;
    const ULONG first = clearable < toEnd ? clearable : toEnd;
    RtlZeroMemory(Ring->Data + clear, first & ~3UL);
    const ULONG rest = clearable - first;
    if (rest >= 4) RtlZeroMemory(Ring->Data, rest & ~3UL);
    Ring->ClearPosition = (clear + clearable) % capacity;
    // The sum is taken in 64 bits so that it cannot wrap before the modulo. The play position
    // moves on even when a client's limit allowed no clearing.
    Ring->PlayPosition = (ULONG)(((ULONGLONG)Ring->PlayPosition + Advance) % capacity);
}

VOID AddSamplesToRenderRing(RenderRing* Ring, ULONG Offset, const LONG* Samples, ULONG Count) {
    const ULONG capacity = Ring->Capacity;
    if (capacity == 0) return;
    ULONG at = Offset % capacity;
    for (ULONG i = 0; i < Count; i++) {
        UCHAR bytes[4];
        // Each byte is wrapped on its own, so a sample may straddle the ring's end: at 1572862 two
        // bytes lie at the end and two at the start.
        for (ULONG b = 0; b < 4; b++) bytes[b] = Ring->Data[(at + b) % capacity];
        StoreSample(bytes, SaturatedSum(WidenSample(bytes, 4), Samples[i]), 4);
        for (ULONG b = 0; b < 4; b++) Ring->Data[(at + b) % capacity] = bytes[b];
        at = (at + 4) % capacity;
    }
}

VOID AppendToCaptureRing(CaptureRing* Ring, const UCHAR* Data, ULONG Bytes) {
    if (Bytes == 0 || Bytes > STREAM_RING_BYTES) return;
    const ULONG at = Ring->WriteIndex % STREAM_RING_BYTES;
    const ULONG toEnd = STREAM_RING_BYTES - at;
    // When the data ends exactly at the ring's end, this branch copies it in one piece and the
    // modulo sets the index to 0.
    if (toEnd >= Bytes) {
        RtlCopyMemory(Ring->Data + at, Data, Bytes);
        Ring->WriteIndex = (at + Bytes) % STREAM_RING_BYTES;
    } else {
        RtlCopyMemory(Ring->Data + at, Data, toEnd);
        RtlCopyMemory(Ring->Data, Data + toEnd, Bytes - toEnd);
        // From 1572800, 256 bytes put 64 at the end and 192 at the start, so the index becomes
        // 192.
        Ring->WriteIndex = Bytes - toEnd;
    }
}

// --- The adapter's rings ---

namespace {

StreamLayout LayoutOf(ULONG PacketSize, ULONG FramesPerPacket, ULONG DeviceChannels, ULONG DeviceBits,
                      ULONG StreamChannels, ULONG StreamBits) {
    // The values are matched by position, so their order must follow the fields of StreamLayout.
    // Bit widths become byte counts here.
    StreamLayout layout = {PacketSize, FramesPerPacket, DeviceChannels, DeviceBits / 8, StreamChannels, StreamBits / 8};
    return layout;
}

VOID DumpCompletedRegion(const UCHAR* Start, ULONG Length) { DumpCaptureBytes(Start, Length); }

}  // namespace

// Frames in a byte count of USB packets of the configured streams.
ULONG CAdapterCommon::BytesToFrames(BOOLEAN Capture, ULONG Bytes) {
    UNREFERENCED_PARAMETER(Capture);
    // The product is taken in 64 bits: 3072 bytes in 1024-byte packets of 8 frames give 24. Until
    // the packet size is configured, the frame count is derived from the bus speed instead.
    if (m_BusPacketSize != 0) return (ULONG)((ULONGLONG)Bytes * m_BusFramesPerPacket / m_BusPacketSize);
    ULONG speed = 0;
    GetUsbSpeed(&speed);
    return BusBytesToFrames(speed, m_SampleRate, Bytes);
}

VOID CAdapterCommon::ConvertCaptureToWaveRt(PUCHAR Data, ULONG Bytes, ULONG StreamChannels, ULONG StreamBits,
                                            ULONG DeviceChannels, ULONG DeviceBits) {
    if (StreamChannels == 0 || StreamBits / 8 == 0 || m_BusPacketSize == 0 || Bytes % m_BusPacketSize != 0) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_STREAM, "%lu capture bytes not converted", Bytes);
        return;
    }
    // The stream queues its next regions before the queue's lock is taken:
    // queueing takes that same lock.
    auto* miniport = (IMiniportWaveRTPrivate*)ReadPointerNoFence((PVOID const volatile*)&m_WaveMiniport);
    // OnDataMoved is given WaveRT bytes, not bus bytes: 24 frames of 16-bit stereo are 96. The
    // pointer is read once, so the check and the call use the same value.
    if (miniport != NULL) miniport->OnDataMoved(TRUE, BytesToFrames(TRUE, Bytes) * ((StreamBits * StreamChannels) / 8));
    const StreamLayout layout =
        LayoutOf(m_BusPacketSize, m_BusFramesPerPacket, DeviceChannels, DeviceBits, StreamChannels, StreamBits);
    const RegionQueue queue = RegionQueueOf(TRUE);
    ConvertPacketsToRegions(&queue, Data, Bytes, &layout, g_DumpCapture == 2 ? DumpCompletedRegion : NULL);
}

VOID CAdapterCommon::MixRenderRegions(PUCHAR Target, ULONG UnitBytes, ULONG DeviceChannels, ULONG DeviceBits,
                                      ULONG StreamChannels, ULONG StreamBits) {
    const ULONG frames = BytesToFrames(FALSE, UnitBytes);
    // Once the stop event is set the stream is no longer told of moved data, but the mix below
    // still runs, draining queued regions or clearing the unit.
    if (KeReadStateEvent(&m_StopEvent[ADAPTER_RENDER]) == 0) {
        auto* miniport = (IMiniportWaveRTPrivate*)ReadPointerNoFence((PVOID const volatile*)&m_WaveMiniport);
        if (miniport != NULL) miniport->OnDataMoved(FALSE, (frames * StreamChannels * StreamBits) / 8);
    }
    const StreamLayout layout =
        LayoutOf(m_BusPacketSize, m_BusFramesPerPacket, DeviceChannels, DeviceBits, StreamChannels, StreamBits);
    const RegionQueue queue = RegionQueueOf(FALSE);
    MixRegionsIntoUnit(&queue, Target, UnitBytes, &layout);
}

// Clears played data behind the play position, never into what a started
// client has written ahead of the clear position.
VOID CAdapterCommon::MaintainRenderRing(ULONG UnitBytes) {
    const ULONG frames = BytesToFrames(FALSE, UnitBytes);
    const ULONG channels = m_DeviceFormat[ADAPTER_RENDER].Channels;
    const ULONG capacity = m_RenderRing.Capacity;
    // A unit that covers the whole ring or more is refused, because positions around the ring
    // would no longer tell how far it moved.
    if (channels == 0 || m_FunctionalDeviceObject == NULL || capacity == 0 || frames >= BytesToFrames(FALSE, capacity)) {
        return;
    }
    // Ring samples take 4 bytes whatever the device's container: 24 frames of 8 channels advance
    // by 768 bytes.
    const ULONG advance = channels * frames * 4;
    const ULONG clear = m_RenderRing.ClearPosition % capacity;
    // MAXULONG stands for no client limit. The scan keeps the smallest distance and stops at 0,
    // since no other client can lower it further.
    ULONG limit = MAXULONG;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    for (PLIST_ENTRY link = m_ClientList.Flink; link != &m_ClientList && limit != 0; link = link->Flink) {
        AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, ClientLink);
        const ULONG write = ReadULongNoFence(&client->WritePosition);
        // Stopped clients and positions outside the ring do not hold clearing back.
        if (!ReadBooleanNoFence(&client->Started) || write >= capacity) continue;
        const ULONG distance = write >= clear ? write - clear : capacity - clear + write;
        if (distance < limit) limit = distance;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    ClearPlayedRenderData(&m_RenderRing, advance, limit);
}

VOID CAdapterCommon::AddToRenderRing(ULONG Offset, const LONG* Samples, ULONG Count) {
    KLOCK_QUEUE_HANDLE lock;
    // Adding reads, sums and writes back, so two writers at the same offset without the lock could
    // lose one another's samples.
    KeAcquireInStackQueuedSpinLock(&m_RenderRing.Lock, &lock);
    AddSamplesToRenderRing(&m_RenderRing, Offset, Samples, Count);
    KeReleaseInStackQueuedSpinLock(&lock);
}
