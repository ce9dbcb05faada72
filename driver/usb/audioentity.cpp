// The common part of every Audio Class entity.
#include "usb/audioentity.h"

#include "usb/audioclassdefs.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

// Holds what all entity kinds share. The constructor only keeps the device and descriptor pointers
// and copies nothing, so the descriptor bytes must outlive the entity. ID, length and kind are
// read from those bytes on each call, which lets the kind tests work before Init has run. Lookups
// by ID go back to the device, whose list holds the entities.
CAudioEntity::CAudioEntity(CUsbAudioDevice* Device, PUCHAR Descriptor)
    : m_Next(NULL), m_Descriptor(Descriptor), m_Device(Device) {}

CAudioEntity::~CAudioEntity() {}

VOID CAudioEntity::operator delete(PVOID Memory) {
    if (Memory != NULL) ExFreePool(Memory);
}

VOID CAudioEntity::Dump() {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_AUDIOCLASS,
                "bLength %u bDescriptorType 0x%02X bDescriptorSubtype %u bUnitID %u",
                m_Descriptor[DESCRIPTOR_LENGTH_OFFSET], m_Descriptor[DESCRIPTOR_TYPE_OFFSET],
                m_Descriptor[DESCRIPTOR_SUBTYPE_OFFSET], m_Descriptor[ENTITY_ID_OFFSET]);
}

UCHAR CAudioEntity::GetID() { return m_Descriptor[ENTITY_ID_OFFSET]; }

BOOLEAN CAudioEntity::IsClock() const {
    // Clock descriptors are only turned into entities on Audio Class 2.0 devices.
    return GetSubtype() == AC20_CLOCK_SOURCE || GetSubtype() == AC20_CLOCK_SELECTOR;
}

BOOLEAN CAudioEntity::IsTerminal() const {
    return GetSubtype() == AC_INPUT_TERMINAL || GetSubtype() == AC_OUTPUT_TERMINAL;
}

BOOLEAN CAudioEntity::IsAudioClass20() const { return m_Device->IsAudioClass20(); }

// Traces and returns the refusal in one step, so an Init can return its result directly. That
// status makes BuildEntityList fail as a whole.
NTSTATUS CAudioEntity::RefuseShortDescriptor(ULONG Needed) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_AUDIOCLASS, "Entity %u (subtype %u): bLength %u, needs %lu", GetID(),
                GetSubtype(), GetLength(), Needed);
    return STATUS_NOT_SUPPORTED;
}

CAudioEntity* CAudioEntity::FindEntity(UCHAR Id) { return m_Device->FindEntity(Id); }
