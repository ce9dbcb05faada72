// The ring routines: render mix, capture conversion, clearing of played render
// data, saturating adds into the render ring and the capture-ring append.
// They run in the capture DPC once per captured transfer.
#include "engine/rings.h"

#include "client/clientpath.h"
#include "engine/sampleruns.h"
#include "trace.h"

namespace {

BOOLEAN IsMixableWidth(ULONG Bytes) { return Bytes >= 2 && Bytes <= 4; }

ULONG Smaller(ULONG A, ULONG B) { return A < B ? A : B; }

WaveRtRegion* HeadRegion(const RegionQueue* Queue) {
    return IsListEmpty(Queue->Head) ? NULL : CONTAINING_RECORD(Queue->Head->Flink, WaveRtRegion, Link);
}

VOID FreeHeadRegion(const RegionQueue* Queue) {
    ExFreeToNPagedLookasideList(Queue->Lookaside, RemoveHeadList(Queue->Head));
}

// Adds Frames WaveRT frames into device frames that lie back to back.
VOID MixFrames(PUCHAR Device, const UCHAR* Stream, ULONG Frames, const StreamLayout* Layout) {
    const SampleFrames device = {Device, Layout->DeviceBytes, Layout->DeviceChannels * Layout->DeviceBytes};
    const SampleFrames stream = {const_cast<PUCHAR>(Stream), Layout->StreamBytes,
                                 Layout->StreamChannels * Layout->StreamBytes};
    AddSampleFrames(&device, &stream, Smaller(Layout->DeviceChannels, Layout->StreamChannels), Frames);
}

// Writes Frames WaveRT frames from device frames that lie back to back;
// stream channels the device lacks are silent.
VOID ConvertFrames(PUCHAR Stream, const UCHAR* Device, ULONG Frames, const StreamLayout* Layout) {
    const SampleFrames device = {const_cast<PUCHAR>(Device), Layout->DeviceBytes,
                                 Layout->DeviceChannels * Layout->DeviceBytes};
    const SampleFrames stream = {Stream, Layout->StreamBytes, Layout->StreamChannels * Layout->StreamBytes};
    const ULONG copied = Smaller(Layout->DeviceChannels, Layout->StreamChannels);
    ConvertSampleFrames(&stream, &device, copied, Frames);
    if (Layout->StreamChannels > copied) {
        const SampleFrames rest = {Stream + copied * Layout->StreamBytes, Layout->StreamBytes, stream.Stride};
        SilenceSampleFrames(&rest, Layout->StreamChannels - copied, Frames);
    }
}

}  // namespace

ULONG BusPacketSize(ULONG SpeedCode) {
    switch (SpeedCode) {
    case BUS_SPEED_SUPER:
        return SUPER_SPEED_PACKET_BYTES;
    case BUS_SPEED_HIGH:
        return HIGH_SPEED_PACKET_BYTES;
    default:
        return FULL_SPEED_PACKET_BYTES;
    }
}

ULONG BusBytesToFrames(ULONG SpeedCode, ULONG SampleRate, ULONG Bytes) {
    switch (SpeedCode) {
    case BUS_SPEED_SUPER:
        return Bytes * 8 / SUPER_SPEED_PACKET_BYTES;
    case BUS_SPEED_HIGH:
        return SampleRate >= 100000 ? Bytes * 8 / HIGH_SPEED_PACKET_BYTES : Bytes * 4 / HIGH_SPEED_PACKET_BYTES;
    default:
        return Bytes * 8 / FULL_SPEED_PACKET_BYTES;
    }
}

ULONG MixRegionsIntoUnit(const RegionQueue* Queue, PUCHAR Target, ULONG UnitBytes, const StreamLayout* Layout) {
    const ULONG packet = Layout->PacketSize;
    const ULONG perPacket = Layout->FramesPerPacket;
    const ULONG deviceFrame = Layout->DeviceChannels * Layout->DeviceBytes;
    const ULONG streamFrame = Layout->StreamChannels * Layout->StreamBytes;
    const BOOLEAN adds = Target != NULL && IsMixableWidth(Layout->DeviceBytes) && IsMixableWidth(Layout->StreamBytes);
    const BOOLEAN packed = deviceFrame * perPacket == packet;
    ULONG left = packet != 0 && perPacket != 0 ? UnitBytes / packet * perPacket : 0;
    ULONG consumed = 0;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(Queue->Lock, &lock);
    if (IsListEmpty(Queue->Head)) {
        KeReleaseInStackQueuedSpinLock(&lock);
        if (Target != NULL) RtlZeroMemory(Target, UnitBytes);
        return 0;
    }
    // Offsets in the unit, so that no address is formed without a target.
    ULONG packetStart = 0;
    ULONG frame = 0;
    ULONG k = 0;
    WaveRtRegion* region;
    while (left > 0 && (region = HeadRegion(Queue)) != NULL) {
        if (streamFrame == 0 || region->Remaining % streamFrame != 0) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Render region of %lu bytes is no whole number of frames",
                        region->Remaining);
            FreeHeadRegion(Queue);
            break;
        }
        // Runs of frames that lie back to back in the ring and in the region;
        // frames that fill their packets run on across packets.
        while (left > 0 && region->Remaining > 0) {
            const ULONG inPacket = packed ? left : perPacket - k % perPacket;
            const ULONG run = Smaller(Smaller(inPacket, left), region->Remaining / streamFrame);
            if (adds) MixFrames(Target + frame, region->Cursor, run, Layout);
            frame += run * deviceFrame;
            region->Cursor += run * streamFrame;
            region->Remaining -= run * streamFrame;
            left -= run;
            consumed += run;
            k += run;
            if (!packed && k % perPacket == 0) {
                packetStart += packet;
                frame = packetStart;
            }
        }
        if (region->Remaining == 0) FreeHeadRegion(Queue);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return consumed;
}

ULONG ConvertPacketsToRegions(const RegionQueue* Queue, const UCHAR* Data, ULONG Bytes, const StreamLayout* Layout,
                              CompletedRegionRoutine Completed) {
    const ULONG packet = Layout->PacketSize;
    const ULONG perPacket = Layout->FramesPerPacket;
    const ULONG deviceFrame = Layout->DeviceChannels * Layout->DeviceBytes;
    const ULONG streamFrame = Layout->StreamChannels * Layout->StreamBytes;
    if (streamFrame == 0 || packet == 0 || perPacket == 0 || Bytes % packet != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_STREAM, "Capture of %lu bytes not converted: %lu channels of %lu bytes",
                    Bytes, Layout->StreamChannels, Layout->StreamBytes);
        return 0;
    }
    const BOOLEAN packed = deviceFrame * perPacket == packet;
    ULONG written = 0;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(Queue->Lock, &lock);
    const UCHAR* packetStart = Data;
    const UCHAR* source = Data;
    ULONG left = Bytes;
    ULONG k = 0;
    WaveRtRegion* region;
    while (left > 0 && (region = HeadRegion(Queue)) != NULL) {
        if (region->Remaining == 0 || region->Remaining % streamFrame != 0) {
            FreeHeadRegion(Queue);
            break;
        }
        // Runs of frames that lie back to back in the packets and in the
        // region; frames that fill their packets run on across packets.
        while (left > 0) {
            const ULONG inPacket = packed ? left / packet * perPacket - k % perPacket : perPacket - k % perPacket;
            const ULONG run = Smaller(inPacket, region->Remaining / streamFrame);
            ConvertFrames(region->Cursor, source, run, Layout);
            source += run * deviceFrame;
            region->Cursor += run * streamFrame;
            region->Remaining -= run * streamFrame;
            written += run;
            const ULONG crossed = (k % perPacket + run) / perPacket;
            k += run;
            left -= crossed * packet;
            packetStart += crossed * packet;
            if (!packed && crossed != 0) source = packetStart;
            if (region->Remaining == 0) {
                if (Completed != NULL) Completed(region->Start, (ULONG)(region->Cursor - region->Start));
                FreeHeadRegion(Queue);
                break;
            }
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return written;
}

VOID ClearPlayedRenderData(RenderRing* Ring, ULONG Advance, ULONG Limit) {
    const ULONG capacity = Ring->Capacity;
    const ULONG clear = Ring->ClearPosition % capacity;
    // Positions are compared around the ring: the capacity is no power of
    // two, so a difference is never left to wrap in 32 bits.
    const ULONG behind = RingDistance(Ring->Lead % capacity, Ring->PlayPosition % capacity, capacity);
    ULONG clearable = RingDistance(clear, behind, capacity);
    if (clearable > Limit) clearable = Limit;
    if (clearable > 3 * Advance) clearable = 3 * Advance;

    const ULONG toEnd = capacity - clear;
    const ULONG first = clearable < toEnd ? clearable : toEnd;
    RtlZeroMemory(Ring->Data + clear, first & ~3UL);
    const ULONG rest = clearable - first;
    if (rest >= 4) RtlZeroMemory(Ring->Data, rest & ~3UL);
    Ring->ClearPosition = (clear + clearable) % capacity;
    Ring->PlayPosition = (ULONG)(((ULONGLONG)Ring->PlayPosition + Advance) % capacity);
}

ULONG RingDistance(ULONG From, ULONG To, ULONG Capacity) { return To >= From ? To - From : Capacity - From + To; }

BOOLEAN IsInRingSpan(ULONG Offset, ULONG Start, ULONG Bytes, ULONG Capacity) {
    return Bytes >= Capacity || RingDistance(Start % Capacity, Offset % Capacity, Capacity) < Bytes;
}

ULONG LimitClearingToClients(const LIST_ENTRY* Clients, ULONG ClearPosition, ULONG Capacity, ULONG Limit) {
    for (const LIST_ENTRY* link = Clients->Flink; link != Clients && Limit != 0; link = link->Flink) {
        const AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, ClientLink);
        const ULONG write = ReadULongNoFence(&client->WritePosition);
        if (!ReadBooleanNoFence(&client->Started) || write >= Capacity) continue;
        const ULONG distance = RingDistance(ClearPosition, write, Capacity);
        if (distance < Limit) Limit = distance;
    }
    return Limit;
}

// The frame area of a packet: whole samples only, never past the packet.
static ULONG PacketDataBytes(const RingFrameLayout* Layout) {
    const ULONG bytes = Layout->FramesPerPacket * Layout->FrameBytes;
    return bytes <= Layout->PacketSize ? bytes - bytes % Layout->SampleBytes : 0;
}

static BOOLEAN IsUsableLayout(const RingFrameLayout* Layout, ULONG Capacity) {
    return IsMixableWidth(Layout->SampleBytes) && Layout->FrameBytes % Layout->SampleBytes == 0 &&
           Layout->PacketSize != 0 && Capacity % Layout->PacketSize == 0 && PacketDataBytes(Layout) != 0;
}

ULONG RingOffsetOfFrame(const RingFrameLayout* Layout, ULONGLONG Frame, ULONG Capacity) {
    if (Layout->FramesPerPacket == 0 || Layout->PacketSize == 0 || Capacity < Layout->PacketSize) return 0;
    const ULONGLONG packets = Capacity / Layout->PacketSize;
    const ULONGLONG packet = (Frame / Layout->FramesPerPacket) % packets;
    return (ULONG)(packet * Layout->PacketSize + (Frame % Layout->FramesPerPacket) * Layout->FrameBytes);
}

ULONG RingBytesOfFrames(const RingFrameLayout* Layout, ULONG Frames) {
    if (Layout->FramesPerPacket == 0) return 0;
    return (ULONG)((ULONGLONG)(Frames / Layout->FramesPerPacket) * Layout->PacketSize +
                   (ULONGLONG)(Frames % Layout->FramesPerPacket) * Layout->FrameBytes);
}

ULONG RingBytesOfSamples(const RingFrameLayout* Layout, ULONG Count, ULONG Capacity) {
    const ULONG area = PacketDataBytes(Layout);
    if (area == 0 || Layout->SampleBytes == 0) return Capacity;
    const ULONG perPacket = area / Layout->SampleBytes;
    const ULONGLONG bytes = ((ULONGLONG)Count / perPacket + 2) * Layout->PacketSize;
    return bytes < Capacity ? (ULONG)bytes : Capacity;
}

ULONG AddSamplesToRenderRing(RenderRing* Ring, ULONG Offset, const UCHAR* Samples, ULONG Count,
                             const RingFrameLayout* Layout) {
    const ULONG capacity = Ring->Capacity;
    if (capacity == 0 || !IsUsableLayout(Layout, capacity)) return Offset;
    const ULONG width = Layout->SampleBytes;
    const ULONG area = PacketDataBytes(Layout);
    // An offset is always a sample's place in a packet's frame area.
    ULONG at = Offset % capacity;
    ULONG inPacket = at % Layout->PacketSize;
    at -= inPacket % width;
    inPacket -= inPacket % width;
    while (Count > 0) {
        if (inPacket >= area) {
            at = (at - inPacket + Layout->PacketSize) % capacity;
            inPacket = 0;
        }
        const ULONG run = Smaller(Count, (area - inPacket) / width);
        const SampleFrames ring = {Ring->Data + at, width, width};
        const SampleFrames data = {const_cast<PUCHAR>(Samples), width, width};
        AddSampleFrames(&ring, &data, 1, run);
        Samples += run * width;
        Count -= run;
        at += run * width;
        inPacket += run * width;
    }
    if (inPacket >= area) at = (at - inPacket + Layout->PacketSize) % capacity;
    return at % capacity;
}

VOID AppendToCaptureRing(CaptureRing* Ring, const UCHAR* Data, ULONG Bytes) {
    if (Bytes == 0 || Bytes > STREAM_RING_BYTES) return;
    const ULONG at = Ring->WriteIndex % STREAM_RING_BYTES;
    const ULONG toEnd = STREAM_RING_BYTES - at;
    if (toEnd >= Bytes) {
        RtlCopyMemory(Ring->Data + at, Data, Bytes);
        Ring->WriteIndex = (at + Bytes) % STREAM_RING_BYTES;
    } else {
        RtlCopyMemory(Ring->Data + at, Data, toEnd);
        RtlCopyMemory(Ring->Data, Data + toEnd, Bytes - toEnd);
        Ring->WriteIndex = Bytes - toEnd;
    }
}

ULONG CopyFromCaptureRing(const CaptureRing* Ring, PULONG Position, PUCHAR Target, ULONG Wanted) {
    const ULONG write = Ring->WriteIndex % STREAM_RING_BYTES;
    ULONG read = *Position;
    if (Wanted == 0) return 0;
    if (Wanted > STREAM_RING_BYTES || read >= STREAM_RING_BYTES) {
        *Position = write;  // the client starts with the newest data
        return 0;
    }
    const ULONG available = write >= read ? write - read : STREAM_RING_BYTES - read + write;
    const ULONG count = Wanted < available ? Wanted : available;
    const ULONG toEnd = STREAM_RING_BYTES - read;
    const ULONG first = count < toEnd ? count : toEnd;
    RtlCopyMemory(Target, Ring->Data + read, first);
    RtlCopyMemory(Target + first, Ring->Data, count - first);
    *Position = (read + count) % STREAM_RING_BYTES;
    return count;
}
