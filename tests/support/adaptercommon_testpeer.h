// Read access to CAdapterCommon's streaming state for tests and test tools,
// kept out of the driver's header.
#pragma once

#include "adaptercommon.h"

class CAdapterCommonTestPeer {
public:
    explicit CAdapterCommonTestPeer(CAdapterCommon* Adapter) : m_Adapter(Adapter) {}

    const StreamFormat* GetDeviceFormat(BOOLEAN Capture) const { return &m_Adapter->m_DeviceFormat[Capture ? 1 : 0]; }
    const StreamFormat* GetNegotiatedFormat(BOOLEAN Capture) const {
        return &m_Adapter->m_StreamFormat[Capture ? 1 : 0];
    }
    // Under the run-count lock: the engine changes the count under it while tests poll.
    LONG GetRunCount(BOOLEAN Capture) const {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_Adapter->m_RunCountLock, &lock);
        const LONG count = m_Adapter->m_RunCount[Capture ? 1 : 0];
        KeReleaseInStackQueuedSpinLock(&lock);
        return count;
    }
    // The engine exchanges the thread pointers atomically while tests poll.
    BOOLEAN HasStreamThread(BOOLEAN Capture) const {
        return ReadPointerNoFence((PVOID const volatile*)&m_Adapter->m_Thread[Capture ? 1 : 0]) != NULL;
    }
    PKTHREAD GetStreamThread(BOOLEAN Capture) const { return m_Adapter->m_Thread[Capture ? 1 : 0]; }
    BOOLEAN IsDeviceGone() const { return ReadBooleanNoFence(&m_Adapter->m_DeviceGone); }
    ULONG GetPacketsPerTransfer(BOOLEAN Capture) const { return m_Adapter->m_PacketsPerTransfer[Capture ? 1 : 0]; }
    ULONG GetTransferBytes(BOOLEAN Capture) const { return m_Adapter->m_TransferBytes[Capture ? 1 : 0]; }
    // Under the stream-control mutex, which a start or stop holds while it
    // sets the layout: for polls while clients start and stop the streams.
    ULONG GetFramesPerTransfer(BOOLEAN Capture) const {
        m_Adapter->AcquireStreamMutex();
        const ULONG frames = m_Adapter->BytesToFrames(Capture, m_Adapter->m_TransferBytes[Capture ? 1 : 0]);
        m_Adapter->ReleaseStreamMutex();
        return frames;
    }
    // Under the packet lock: capture frames counted since the render chains
    // started or a slice of theirs last completed; 0 while no chain runs.
    ULONGLONG GetFramesSinceRenderTaken() const {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&m_Adapter->m_PacketLock, &lock);
        const ULONGLONG frames =
            m_Adapter->m_RenderBusRunning ? m_Adapter->m_CaptureFrameCounter - m_Adapter->m_RenderTakenFrames : 0;
        KeReleaseInStackQueuedSpinLock(&lock);
        return frames;
    }
    // The capture frame the last start's render chains were taken to begin
    // playing at: their first ring frame less the frame shift (the chains of
    // a new start begin at the ring's first frame).
    ULONG GetRenderStartCaptureFrame() const {
        const ULONG ringFrames = m_Adapter->BytesToFrames(FALSE, m_Adapter->m_RenderRing.Capacity);
        const ULONG shift = ReadULongNoFence(&m_Adapter->m_RenderFrameShift);
        return ringFrames != 0 ? (ringFrames - shift % ringFrames) % ringFrames : 0;
    }
    ULONG GetUnitCount() const { return m_Adapter->m_UnitCount; }
    ULONG GetRenderTransferSize() const { return m_Adapter->m_RenderTransferSize; }
    RenderRing* GetRenderRing() const { return &m_Adapter->m_RenderRing; }
    CaptureRing* GetCaptureRing() const { return &m_Adapter->m_CaptureRing; }
    PKEVENT GetStopEvent(BOOLEAN Capture) const { return &m_Adapter->m_StopEvent[Capture ? 1 : 0]; }
    PKEVENT GetErrorEvent(BOOLEAN Capture) const { return &m_Adapter->m_ErrorEvent[Capture ? 1 : 0]; }
    PKEVENT GetRunEvent(BOOLEAN Capture) const { return &m_Adapter->m_RunEvent[Capture ? 1 : 0]; }
    PKEVENT GetDrainedEvent(BOOLEAN Capture) const { return &m_Adapter->m_DrainedEvent[Capture ? 1 : 0]; }
    DEVICE_POWER_STATE GetDevicePowerState() const { return m_Adapter->DevicePowerState(); }
    BOOLEAN IsPowerDownPending() const { return ReadBooleanNoFence(&m_Adapter->m_PowerDownPending); }
    BOOLEAN IsSurpriseRemoved() const { return m_Adapter->m_SurpriseRemoved; }
    ULONG GetClockSource() const { return m_Adapter->m_ClockSource; }
    LONG GetRestoreClockPending() const { return m_Adapter->m_RestoreClockPending; }
    BOOLEAN IsStreamOpen(BOOLEAN Capture) const { return m_Adapter->m_StreamOpen[Capture ? 1 : 0]; }

private:
    CAdapterCommon* m_Adapter;
};

inline CAdapterCommonTestPeer AdapterPeer(CAdapterCommon* Adapter) { return CAdapterCommonTestPeer(Adapter); }
