// The adapter's members over its rings: frame counts of the configured
// streams, the WaveRT mix and conversion, the upkeep of the render ring and
// the private clients' adds into it.
#include "adaptercommon.h"
#include "adaptercommon_startup.h"
#include "client/clientpath.h"
#include "engine/rings.h"
#include "engine/sampleruns.h"
#include "wavert/miniportwavert.h"
#include "trace.h"

namespace {

StreamLayout LayoutOf(ULONG PacketSize, ULONG FramesPerPacket, ULONG DeviceChannels, ULONG DeviceBits,
                      ULONG StreamChannels, ULONG StreamBits) {
    StreamLayout layout = {PacketSize, FramesPerPacket, DeviceChannels, DeviceBits / 8, StreamChannels, StreamBits / 8};
    return layout;
}

VOID DumpCompletedRegion(const UCHAR* Start, ULONG Length) { DumpCaptureBytes(Start, Length); }

}  // namespace

// Frames in a byte count of USB packets of the configured streams.
ULONG CAdapterCommon::BytesToFrames(BOOLEAN Capture, ULONG Bytes) {
    UNREFERENCED_PARAMETER(Capture);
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
    if (miniport != NULL) miniport->OnDataMoved(TRUE, BytesToFrames(TRUE, Bytes) * ((StreamBits * StreamChannels) / 8));
    const StreamLayout layout =
        LayoutOf(m_BusPacketSize, m_BusFramesPerPacket, DeviceChannels, DeviceBits, StreamChannels, StreamBits);
    const RegionQueue queue = RegionQueueOf(TRUE);
    ConvertPacketsToRegions(&queue, Data, Bytes, &layout, g_DumpCapture == 2 ? DumpCompletedRegion : NULL);
}

VOID CAdapterCommon::MixRenderRegions(PUCHAR Target, ULONG UnitBytes, ULONG DeviceChannels, ULONG DeviceBits,
                                      ULONG StreamChannels, ULONG StreamBits) {
    const ULONG frames = BytesToFrames(FALSE, UnitBytes);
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
// client has written ahead of the clear position, and never into what the
// device has not taken yet: the play position only estimates the device's,
// from the captured transfers, and the device's playback starts later than
// its capture by the time the start takes.
VOID CAdapterCommon::MaintainRenderRing(ULONG UnitBytes) {
    const ULONG frames = BytesToFrames(FALSE, UnitBytes);
    const ULONG channels = m_DeviceFormat[ADAPTER_RENDER].Channels;
    const ULONG capacity = m_RenderRing.Capacity;
    if (channels == 0 || m_FunctionalDeviceObject == NULL || capacity == 0) return;
    if (frames >= BytesToFrames(FALSE, capacity)) return;
    const RingFrameLayout layout = RenderRingLayout();
    const ULONG advance = RingBytesOfFrames(&layout, frames);
    const ULONG clear = m_RenderRing.ClearPosition % capacity;
    const ULONG taken = ReadULongNoFence(&m_RenderTakenPosition) % capacity;
    ULONG limit = taken >= clear ? taken - clear : capacity - clear + taken;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_ClientListLock, &lock);
    limit = LimitClearingToClients(&m_ClientList, clear, capacity, limit);
    KeReleaseInStackQueuedSpinLock(&lock);
    ClearPlayedRenderData(&m_RenderRing, advance, limit);
}

RingFrameLayout CAdapterCommon::RenderRingLayout() const {
    const StreamFormat& device = m_DeviceFormat[ADAPTER_RENDER];
    const RingFrameLayout layout = {device.BitsPerSample / 8, device.BlockAlign, m_BusPacketSize, m_BusFramesPerPacket};
    return layout;
}

BOOLEAN CAdapterCommon::AddToRenderRing(PULONG Offset, const UCHAR* Samples, ULONG Count) {
    const RingFrameLayout layout = RenderRingLayout();
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&m_RenderRing.Lock, &lock);
    const ULONG at = PlaceClearOfBus(*Offset, RingBytesOfSamples(&layout, Count, m_RenderRing.Capacity));
    const BOOLEAN placed = at < m_RenderRing.Capacity;
    if (placed) *Offset = AddSamplesToRenderRing(&m_RenderRing, at, Samples, Count, &layout);
    KeReleaseInStackQueuedSpinLock(&lock);
    return placed;
}
