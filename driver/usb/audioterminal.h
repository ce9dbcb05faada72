// Terminals of the AudioControl interface: where audio enters the device's
// function (input terminals) or leaves it (output terminals), with the clock
// that runs them on Audio Class 2.0 devices.
#pragma once

#include "usb/audioentity.h"

class CClock;

class CTerminal : public CAudioEntity {
public:
    CTerminal(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CTerminal() override;

    // bCSourceID on Audio Class 2.0, else AUDIO_ENTITY_NO_SOURCE.
    virtual ULONG GetClockSourceID() = 0;
    // bmControls on Audio Class 2.0, else 0.
    virtual USHORT GetControls() = 0;
    // Index = terminal control selector - 1.
    virtual BOOLEAN HasControl(_In_ UCHAR Index) = 0;
    // 1 connected, 0 not connected, 0xFFFFFFFF when the state cannot be read.
    virtual ULONG IsConnected() = 0;

    USHORT GetTerminalType();
    // The clock named by bCSourceID once Init resolved it; NULL on Audio Class 1.0.
    CClock* GetClock() const { return m_ClockSource; }

protected:
    CClock* m_ClockSource;

    // The clock named by the descriptor byte at Offset; a missing entity or
    // one that is no clock refuses the terminal.
    NTSTATUS ResolveClock(_In_ ULONG Offset);
    BOOLEAN HasControlOf(_In_ UCHAR Index, _In_ UCHAR ControlCount);
    ULONG ReadConnector();
};

class CInputTerminal : public CTerminal {
public:
    CInputTerminal(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~CInputTerminal() override;

    _Must_inspect_result_ NTSTATUS Init() override;
    NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) override;
    ULONG GetSourceID(_In_ int Index) override;
    ULONG GetClockSourceID() override;
    USHORT GetControls() override;
    BOOLEAN HasControl(_In_ UCHAR Index) override;
    ULONG IsConnected() override;
};

class COutputTerminal : public CTerminal {
public:
    COutputTerminal(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    ~COutputTerminal() override;

    _Must_inspect_result_ NTSTATUS Init() override;
    NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) override;
    ULONG GetSourceID(_In_ int Index) override;
    ULONG GetClockSourceID() override;
    USHORT GetControls() override;
    BOOLEAN HasControl(_In_ UCHAR Index) override;
    ULONG IsConnected() override;

private:
    CAudioEntity* m_Source;
};

// The entity as a terminal, or NULL when its descriptor is no terminal's.
CTerminal* AsTerminal(_In_ CAudioEntity* Entity);
