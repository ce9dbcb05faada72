// CAudioEntity: one terminal, unit or clock of the device's AudioControl
// interface, read from its class-specific descriptor. The device object owns
// every entity (its list) and the descriptor bytes they point into.
#pragma once

#include <wdm.h>

class CUsbAudioDevice;

// GetSourceID and the terminals' GetClockSourceID when nothing is named.
#define AUDIO_ENTITY_NO_SOURCE 0xFFFFFFFF

class CAudioEntity {
public:
    CAudioEntity(_In_ CUsbAudioDevice* Device, _In_ PUCHAR Descriptor);
    virtual ~CAudioEntity();

    // Resolves the entities the descriptor names; runs once the whole list exists.
    _Must_inspect_result_ virtual NTSTATUS Init() = 0;
    virtual VOID Dump();
    virtual UCHAR GetID();
    virtual NTSTATUS GetName(_Out_writes_(Size) PCHAR Buffer, _In_ ULONG Size) = 0;
    // The entity feeding this one, or AUDIO_ENTITY_NO_SOURCE.
    virtual ULONG GetSourceID(_In_ int Index) = 0;

    // Entities are built in place on non-paged pool and freed back to it.
    static PVOID operator new(size_t Size, PVOID Memory) {
        UNREFERENCED_PARAMETER(Size);
        return Memory;
    }
    static VOID operator delete(PVOID Memory, PVOID Place) {
        UNREFERENCED_PARAMETER(Memory);
        UNREFERENCED_PARAMETER(Place);
    }
    static VOID operator delete(_In_ PVOID Memory);

    // An entity's kind is its descriptor subtype; every cast to a derived
    // class checks it first (AsClock, AsTerminal, ...).
    UCHAR GetSubtype() const { return m_Descriptor[2]; }
    UCHAR GetLength() const { return m_Descriptor[0]; }
    BOOLEAN IsClock() const;
    BOOLEAN IsTerminal() const;

    // The device's entities form one list in descriptor order.
    CAudioEntity* GetNext() const { return m_Next; }
    CAudioEntity** NextLink() { return &m_Next; }

protected:
    CAudioEntity* m_Next;
    PUCHAR m_Descriptor;
    CUsbAudioDevice* m_Device;

    BOOLEAN IsAudioClass20() const;
    // Whether the descriptor holds the first Count bytes; an Init that finds
    // them missing refuses the entity.
    BOOLEAN HasBytes(_In_ ULONG Count) const { return m_Descriptor[0] >= Count; }
    NTSTATUS RefuseShortDescriptor(_In_ ULONG Needed);
    CAudioEntity* FindEntity(_In_ UCHAR Id);
};
