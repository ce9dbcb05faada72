// What every port's filter object shares: its pins and nodes from the
// miniport's descriptor, the pin properties a client reads before it opens
// a pin, and the checks of a pin create's connection and format.
#pragma once

#include "ksobject.h"

namespace simkm::portcls {

class KsFilter : public KsObject {
public:
    explicit KsFilter(PPCFILTER_DESCRIPTOR descriptor) : descriptor_(descriptor) {}

    const PCPIN_DESCRIPTOR* Pin(ULONG id) const;
    ULONG PinCount() const { return descriptor_->PinCount; }
    const PCNODE_DESCRIPTOR* Node(ULONG id) const;
    const PCFILTER_DESCRIPTOR* Descriptor() const { return descriptor_; }
    // Pin instances open now, over every filter of the port.
    virtual ULONG Instances(ULONG pin) = 0;

protected:
    // Pin types, data flow, communication, instances and data ranges;
    // STATUS_NOT_FOUND for any other item.
    NTSTATUS PinProperty(PropertyCall* call);

private:
    PPCFILTER_DESCRIPTOR descriptor_;
};

// The pin a KSP_PIN request names, or NULL.
const PCPIN_DESCRIPTOR* PinOfCall(KsFilter* filter, const PropertyCall* call, ULONG* pinId);

// The file name after KSSTRING_Pin and a backslash: the connection and the
// format, copied to pool of their own (the name's bytes are not aligned),
// tag kPropertyTag.
NTSTATUS CaptureConnect(PFILE_OBJECT file, PUCHAR* connect, ULONG* length);
// A sink pin of the descriptor, the standard interface and medium, no pin
// to connect to.
NTSTATUS CheckConnect(const KSPIN_CONNECT* connect, const PCPIN_DESCRIPTOR* pin);
// A captured create's connection and format: the format's size inside the
// bytes, then CheckConnect against the filter's pin.
NTSTATUS CheckPinCreate(KsFilter* filter, PUCHAR connectBytes, ULONG length, const KSPIN_CONNECT** connect,
                        PKSDATAFORMAT* format, const PCPIN_DESCRIPTOR** pin);
// The format's GUIDs against the pin's ranges.
NTSTATUS CheckFormatInRanges(const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* format);

}  // namespace simkm::portcls
