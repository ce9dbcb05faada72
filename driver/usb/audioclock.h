// The clocks of an Audio Class 2.0 device: clock sources, whose sampling
// frequency and validity the device reports and sets, and clock selectors,
// which pass frequency and validity on to their selected input.
#pragma once

#include "usb/audioentity.h"

class CClock : public CAudioEntity {
public:
    CClock(CUsbAudioDevice* Device, PUCHAR Descriptor);
    ~CClock() override;

    virtual NTSTATUS GetCurrentFrequency(PULONG Frequency) = 0;
    virtual NTSTATUS GetFrequencyRange(PULONG Lowest, PULONG Highest, ULONG LowLimit, ULONG HighLimit) = 0;
    // STATUS_SUCCESS when supported, STATUS_NOT_SUPPORTED when not.
    virtual NTSTATUS IsFrequencySupported(ULONG Frequency) = 0;
    virtual NTSTATUS SetFrequency(ULONG Frequency, BOOLEAN Force) = 0;
    virtual BOOLEAN IsClockValid() = 0;

    ULONG m_CurrentFrequency;  // Hz; 0 until read or set
};

class CClockSource : public CClock {
public:
    CClockSource(CUsbAudioDevice* Device, PUCHAR Descriptor);
    ~CClockSource() override;

    NTSTATUS Init() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    ULONG GetSourceID(int Index) override;
    NTSTATUS GetCurrentFrequency(PULONG Frequency) override;
    NTSTATUS GetFrequencyRange(PULONG Lowest, PULONG Highest, ULONG LowLimit, ULONG HighLimit) override;
    NTSTATUS IsFrequencySupported(ULONG Frequency) override;
    NTSTATUS SetFrequency(ULONG Frequency, BOOLEAN Force) override;
    BOOLEAN IsClockValid() override;

private:
    // The RANGE answer of the sampling-frequency control, in a pool buffer the
    // caller frees, and the number of whole subranges it holds.
    NTSTATUS ReadRange(PUCHAR* Buffer, PULONG Count);
};

class CClockSelector : public CClock {
public:
    CClockSelector(CUsbAudioDevice* Device, PUCHAR Descriptor);
    ~CClockSelector() override;

    NTSTATUS Init() override;
    NTSTATUS GetName(PCHAR Buffer, ULONG Size) override;
    ULONG GetSourceID(int Index) override;
    NTSTATUS GetCurrentFrequency(PULONG Frequency) override;
    NTSTATUS GetFrequencyRange(PULONG Lowest, PULONG Highest, ULONG LowLimit, ULONG HighLimit) override;
    NTSTATUS IsFrequencySupported(ULONG Frequency) override;
    NTSTATUS SetFrequency(ULONG Frequency, BOOLEAN Force) override;
    BOOLEAN IsClockValid() override;

    // The 1-based input pin the selector uses.
    NTSTATUS GetSelectedInput(PUCHAR Pin);
    // Selects the input pin whose clock-source ID is ClockSourceId.
    NTSTATUS SelectInput(UCHAR ClockSourceId, BOOLEAN Force);

    UCHAR GetInputCount() const { return m_Descriptor[4]; }
    PUCHAR GetInputs() const { return m_Descriptor + 5; }

    // Fails when a chain of selectors leads back to one of them or runs
    // deeper than the delegation may recurse.
    static NTSTATUS CheckSelectorChains(CAudioEntity* Entities);

    UCHAR m_SelectedInput;  // 1-based; 0 until read or set

private:
    CClock* InputClock(ULONG Index);
    NTSTATUS SelectedInputClock(CClock** Clock, BOOLEAN TraceErrors);
    BOOLEAN VisitChain(ULONG Depth);

    UCHAR m_ChainMark;  // state of CheckSelectorChains' walk
};

// The entity as a clock, or NULL when its descriptor is no clock's.
CClock* AsClock(CAudioEntity* Entity);
CClockSelector* AsClockSelector(CAudioEntity* Entity);
