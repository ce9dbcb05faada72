// The clocks of an Audio Class 2.0 device: clock sources, whose sampling
// frequency and validity the device reports and sets, and clock selectors,
// which pass frequency and validity on to their selected input.
#pragma once

#include "usb/audioentity.h"

class CClock : public CAudioEntity {
public:
    CClock(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CClock() override;

    virtual NTSTATUS GetCurrentFrequency(_Out_ PULONG Frequency) = 0;
    virtual NTSTATUS GetFrequencyRange(_Out_ PULONG Lowest, _Out_ PULONG Highest, _In_ ULONG LowLimit,
                                       _In_ ULONG HighLimit) = 0;
    // STATUS_SUCCESS when supported, STATUS_NOT_SUPPORTED when not.
    virtual NTSTATUS IsFrequencySupported(_In_ ULONG Frequency) = 0;
    virtual NTSTATUS SetFrequency(_In_ ULONG Frequency, _In_ BOOLEAN Force) = 0;
    virtual BOOLEAN IsClockValid() = 0;

protected:
    // Tests read the cached frequency through tests/support/audioclock_testpeer.h.
    friend class CClockTestPeer;

    ULONG m_CurrentFrequency;  // Hz; 0 until read or set
};

class CClockSource : public CClock {
public:
    CClockSource(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CClockSource() override;

    _Must_inspect_result_ NTSTATUS Init() override;
    NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) override;
    ULONG GetSourceID(_In_ int Index) override;
    NTSTATUS GetCurrentFrequency(_Out_ PULONG Frequency) override;
    NTSTATUS GetFrequencyRange(_Out_ PULONG Lowest, _Out_ PULONG Highest, _In_ ULONG LowLimit,
                               _In_ ULONG HighLimit) override;
    NTSTATUS IsFrequencySupported(_In_ ULONG Frequency) override;
    NTSTATUS SetFrequency(_In_ ULONG Frequency, _In_ BOOLEAN Force) override;
    BOOLEAN IsClockValid() override;

private:
    // The RANGE answer of the sampling-frequency control, in a pool buffer the
    // caller frees, and the number of whole subranges it holds.
    _Must_inspect_result_ NTSTATUS ReadRange(_Inout_ PUCHAR* Buffer, _Out_ PULONG Count);
};

class CClockSelector : public CClock {
public:
    CClockSelector(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CClockSelector() override;

    _Must_inspect_result_ NTSTATUS Init() override;
    NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) override;
    ULONG GetSourceID(_In_ int Index) override;
    NTSTATUS GetCurrentFrequency(_Out_ PULONG Frequency) override;
    NTSTATUS GetFrequencyRange(_Out_ PULONG Lowest, _Out_ PULONG Highest, _In_ ULONG LowLimit,
                               _In_ ULONG HighLimit) override;
    NTSTATUS IsFrequencySupported(_In_ ULONG Frequency) override;
    NTSTATUS SetFrequency(_In_ ULONG Frequency, _In_ BOOLEAN Force) override;
    BOOLEAN IsClockValid() override;

    // The 1-based input pin the selector uses.
    NTSTATUS GetSelectedInput(_Out_ PUCHAR Pin);
    // Selects the input pin whose clock-source ID is ClockSourceId.
    _Must_inspect_result_ NTSTATUS SelectInput(_In_ UCHAR ClockSourceId, _In_ BOOLEAN Force);

    UCHAR GetInputCount() const { return m_Descriptor[4]; }
    PUCHAR GetInputs() const { return m_Descriptor + 5; }

    // Fails when a chain of selectors leads back to one of them or runs
    // deeper than the delegation may recurse.
    static NTSTATUS CheckSelectorChains(_In_ CAudioEntity* Entities);

private:
    UCHAR m_SelectedInput;  // 1-based; 0 until read or set

    CClock* InputClock(_In_ ULONG Index);
    _Must_inspect_result_ NTSTATUS SelectedInputClock(_Out_ CClock** Clock, _In_ BOOLEAN TraceErrors);
    BOOLEAN VisitChain(_In_ ULONG Depth);

    UCHAR m_ChainMark;  // state of CheckSelectorChains' walk
};

// The entity as a clock, or NULL when its descriptor is no clock's.
CClock* AsClock(_In_ CAudioEntity* Entity);
CClockSelector* AsClockSelector(_In_ CAudioEntity* Entity);
