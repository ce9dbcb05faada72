// One open WaveRT pin: its format, its cyclic buffer and the byte position
// the streaming engine has moved it to, the notification events the port
// registered, and the KS states mapped onto the adapter's stream control.
// The stream touches no sample: the engine converts into the buffer (capture)
// or mixes from it (render) the regions the stream queues with the adapter.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "wavert/miniportwavert.h"

// Pool tag "USBA": streams and their notification entries.
#define WAVERT_STREAM_POOL_TAG 'ABSU'

// The byte position in the cyclic buffer. Size and positions are ULONGs read
// and written whole, without a lock: the engine advances them in its DPC
// while the port may read them at any time.
class CPositionCounter {
public:
    CPositionCounter() : m_Size(0), m_Position(0), m_PreviousPosition(0) {}
    virtual ~CPositionCounter() {}

    _IRQL_requires_max_(DISPATCH_LEVEL) VOID Reset(_In_ ULONG Size);
    _IRQL_requires_max_(DISPATCH_LEVEL) ULONG GetPosition() const { return ReadULongNoFence(&m_Position); }
    _IRQL_requires_max_(DISPATCH_LEVEL) ULONG GetPreviousPosition() const {
        return ReadULongNoFence(&m_PreviousPosition);
    }
    _IRQL_requires_max_(DISPATCH_LEVEL) ULONG GetSize() const { return ReadULongNoFence(&m_Size); }
    // Moves on by Bytes modulo the size; keeps the position it left.
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID Advance(_In_ ULONG Bytes);
    // Both positions back to 0, the size kept.
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID Rewind();

private:
    ULONG m_Size;
    ULONG m_Position;
    ULONG m_PreviousPosition;
};

struct NotificationEventEntry {
    LIST_ENTRY Link;
    PKEVENT Event;
};
static_assert(sizeof(NotificationEventEntry) == 24, "a notification entry is 24 bytes");

class CMiniportWaveRTStream : public IMiniportWaveRTStreamNotification, public IDrmAudioStream, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CMiniportWaveRTStream(PUNKNOWN OuterUnknown);
    ~CMiniportWaveRTStream() override;

    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
        Init(_In_ CMiniportWaveRT* Miniport, _In_ PPORTWAVERTSTREAM PortStream, _In_ ULONG Pin, _In_ BOOLEAN Capture,
             _In_ PKSDATAFORMAT DataFormat);

    // IMiniportWaveRTStream
    STDMETHODIMP_(NTSTATUS) SetFormat(_In_ PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(_In_ KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(_Out_ PKSAUDIO_POSITION Position) override;
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(_In_ ULONG RequestedSize, _Out_ PMDL* AudioBufferMdl,
                                                _Out_ ULONG* ActualSize, _Out_ ULONG* OffsetFromFirstPage,
                                                _Out_ MEMORY_CACHING_TYPE* CacheType) override;
    STDMETHODIMP_(VOID) FreeAudioBuffer(_In_opt_ PMDL AudioBufferMdl, _In_ ULONG BufferSize) override;
    STDMETHODIMP_(VOID) GetHWLatency(_Out_ KSRTAUDIO_HWLATENCY* HwLatency) override;
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(_Out_ KSRTAUDIO_HWREGISTER* Register) override;
    STDMETHODIMP_(NTSTATUS) GetClockRegister(_Out_ KSRTAUDIO_HWREGISTER* Register) override;
    // IMiniportWaveRTStreamNotification
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(_In_ ULONG NotificationCount, _In_ ULONG RequestedSize,
                                                           _Out_ PMDL* AudioBufferMdl, _Out_ ULONG* ActualSize,
                                                           _Out_ ULONG* OffsetFromFirstPage,
                                                           _Out_ MEMORY_CACHING_TYPE* CacheType) override;
    STDMETHODIMP_(VOID) FreeBufferWithNotification(_In_opt_ PMDL AudioBufferMdl, _In_ ULONG BufferSize) override;
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(_In_ PKEVENT NotificationEvent) override;
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(_In_ PKEVENT NotificationEvent) override;
    // IDrmAudioStream
    STDMETHODIMP_(NTSTATUS) SetContentId(_In_ ULONG ContentId, _In_opt_ PCDRMRIGHTS DrmRights) override;

    // The engine's side, from the miniport's private operations.
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID AdvancePosition(_In_ BOOLEAN Capture, _In_ ULONG Bytes);
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID QueueBufferRegion(_In_ ULONG Bytes);
    _IRQL_requires_max_(PASSIVE_LEVEL) VOID ResetPosition();
    _IRQL_requires_max_(DISPATCH_LEVEL) ULONG GetBufferSize() const { return ReadULongNoFence(&m_BufferSize); }

private:
    _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS Start();
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID SignalNotificationEvents();
    _IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsNotificationDue(_In_ ULONG Old, _In_ ULONG New) const;
    _IRQL_requires_max_(DISPATCH_LEVEL) NotificationEventEntry* FindEntry(_In_ PKEVENT NotificationEvent);
    _IRQL_requires_max_(DISPATCH_LEVEL) VOID QueueRegion(_In_ PUCHAR Data, _In_ ULONG Length);
    _IRQL_requires_max_(DISPATCH_LEVEL) PUCHAR BufferAddress() const {
        return static_cast<PUCHAR>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&m_BufferAddress)));
    }

    KSSTATE m_State;
    CMiniportWaveRT* m_Miniport;
    BOOLEAN m_Capture;
    PUCHAR m_BufferAddress;
    ULONG m_BufferSize;
    PPORTWAVERTSTREAM m_PortStream;
    ULONG m_NotificationCount;
    LIST_ENTRY m_NotificationEvents;
    KSPIN_LOCK m_NotificationLock;  // the list, against the walk in the DPC
    CPositionCounter m_Position;
    BOOLEAN m_FirstAdvance;
    // Set once the adapter took this stream's format: only such a stream
    // closes the adapter's stream of its direction when it goes.
    BOOLEAN m_FormatAccepted;
    ULONG m_BlockAlign;
};

// The wave format inside a pin's data format, or NULL when the data format
// is not an audio format of a known specifier or too short for what it says
// it holds.
_IRQL_requires_max_(DISPATCH_LEVEL) const WAVEFORMATEX* WaveFormatOf(_In_ const KSDATAFORMAT* DataFormat);
// The format tag a wave format stands for (an extensible one by its
// SubFormat), or WAVE_FORMAT_UNKNOWN for a tag the stream does not open.
_IRQL_requires_max_(DISPATCH_LEVEL) USHORT FormatTagOf(_In_ const WAVEFORMATEX* WaveFormat);
