/*
 * Routes file requests to the object stored in the file's FsContext and carries property requests
 * through to their handlers. DispatchKsFile picks the object and the action; for a property
 * request, DispatchProperty copies the caller's buffers into pool, calls the object's Property,
 * copies the answer back and completes the IRP. An object can look up its items with
 * DispatchPortProperties for a port's own table or DispatchAutomation for a miniport's. Both check
 * the verb first and return STATUS_NOT_FOUND when no item matches, so a caller can try another
 * table.
 */
#include "ksobject.h"

#include <simkm/verifier.h>

#include <string.h>

namespace simkm::portcls {

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

const ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// The access flags, or a description without members, for an item whose
// handler does not answer basic support itself.
NTSTATUS AnswerAccessFlags(PropertyCall* call, ULONG verbs) {
    // Basic support is always reported, and item flags other than get and set are masked out. A
    // get-only item answers GET | BASICSUPPORT.
    const ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | (verbs & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    if (call->value && call->valueLength >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description = {};
        description.AccessFlags = access;
        description.DescriptionSize = sizeof(description);
        memcpy(call->value, &description, sizeof(description));
        call->information = sizeof(description);
        return STATUS_SUCCESS;
    }
    if (call->value && call->valueLength >= sizeof(ULONG)) {
        memcpy(call->value, &access, sizeof(access));
        call->information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    // Neither form fits, so the smaller one's size is reported: with a length of 0 as a size
    // query, with 1 to 3 bytes as an error.
    call->information = sizeof(ULONG);
    return call->valueLength == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
}

// The verb must be one the item takes; answers STATUS_SUCCESS to go on.
NTSTATUS CheckVerb(const PropertyCall* call, ULONG itemVerbs) {
    const ULONG asked = call->verb & kVerbs;
    if (asked == 0 || (call->verb & ~kVerbs) != 0) return STATUS_INVALID_DEVICE_REQUEST;
    // Basic support is allowed for every item, so it is masked out before the comparison. For a
    // get-only item, SET leaves a bit over and fails, while GET passes.
    if ((asked & ~KSPROPERTY_TYPE_BASICSUPPORT & ~itemVerbs) != 0) return STATUS_INVALID_DEVICE_REQUEST;
    return STATUS_SUCCESS;
}

// Owns the two pool copies of one call and frees them on every return path, including a capture
// that fails halfway. It must outlive the PropertyCall, whose pointers lead into these blocks.
struct Captured {
    PUCHAR input = nullptr;
    PUCHAR value = nullptr;
    ~Captured() {
        if (input) ExFreePoolWithTag(input, kPropertyTag);
        if (value) ExFreePoolWithTag(value, kPropertyTag);
    }
};

NTSTATUS CaptureCall(PIRP irp, PropertyCall* call, Captured* captured) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    // This control code passes the caller's raw pointers, so the request is copied once and then
    // read only from the copy. A caller that changes its buffer meanwhile cannot alter what was
    // checked.
    const PVOID input = sp->Parameters.DeviceIoControl.Type3InputBuffer;
    const PVOID output = irp->UserBuffer;
    if (!input || inputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    if (outputLength != 0 && !output) return STATUS_INVALID_PARAMETER;
    captured->input = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, inputLength, kPropertyTag));
    if (!captured->input) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(captured->input, input, inputLength);
    memcpy(&call->property, captured->input, sizeof(KSPROPERTY));
    // The topology flag says that a node id follows and is not a verb, so it is removed here;
    // CheckVerb would refuse it as an unknown bit.
    call->verb = call->property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    call->input = captured->input;
    call->inputLength = inputLength;
    if (call->property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        // The first length check covered only KSPROPERTY, so the longer node form needs its own
        // before NodeId is read.
        if (inputLength < sizeof(KSNODEPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
        call->node = reinterpret_cast<const KSNODEPROPERTY*>(captured->input)->NodeId;
        call->headerLength = sizeof(KSNODEPROPERTY);
    }
    if (outputLength != 0) {
        // Not cleared: a handler reports the bytes it wrote. A set's value
        // comes from the caller.
        captured->value = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, outputLength, kPropertyTag));
        if (!captured->value) return STATUS_INSUFFICIENT_RESOURCES;
        if (call->verb & KSPROPERTY_TYPE_SET) memcpy(captured->value, output, outputLength);
    }
    call->value = captured->value;
    call->valueLength = outputLength;
    call->irp = irp;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchProperty(KsObject* object, PIRP irp) {
    PropertyCall call;
    Captured captured;
    NTSTATUS status = CaptureCall(irp, &call, &captured);
    if (NT_SUCCESS(status)) status = object->Property(&call);
    const ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (NT_SUCCESS(status) && call.value && call.information) {
        // Limits the copy to the caller's buffer: if a handler reports 40 bytes for a 16-byte
        // buffer, 16 are copied.
        const ULONG_PTR n = call.information < outputLength ? call.information : outputLength;
        memcpy(irp->UserBuffer, call.value, n);
    }
    // The bytes answered (never more than the caller's buffer holds), or
    // those a size query needs; a failure reports what the handler left.
    irp->IoStatus.Information = NT_SUCCESS(status) && call.information > outputLength ? outputLength : call.information;
    return CompleteIrp(irp, status);
}

}  // namespace

// The signature check makes a file whose context is some other structure come back as null, which
// sends the request to the caller's fallback path.
KsObject* KsObjectOf(PFILE_OBJECT file) {
    if (!file || !file->FsContext) return nullptr;
    auto* object = static_cast<KsObject*>(file->FsContext);
    return object->signature == kKsObjectSignature ? object : nullptr;
}

// Takes no reference. The close path releases one, so the file must own a reference when the
// object is attached.
void AttachKsObject(PFILE_OBJECT file, KsObject* object) { file->FsContext = object; }

bool DispatchKsFile(DeviceContext* context, PIRP irp, NTSTATUS* status) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = sp->FileObject;
    if (sp->MajorFunction == IRP_MJ_CREATE) {
        // A child, such as a pin, is opened relative to its parent's file, so the parent is found
        // through RelatedFileObject. Without one the create is left to the caller.
        KsObject* parent = file ? KsObjectOf(file->RelatedFileObject) : nullptr;
        if (!parent) return false;
        bool gone;
        {
            std::lock_guard<std::mutex> g(context->lock);
            // The state is sampled under the lock, which is dropped before the object is called,
            // so CreateChild runs without the context lock held.
            gone = context->state == DeviceState::SurpriseRemoved;
        }
        *status = gone ? CompleteIrp(irp, STATUS_DELETE_PENDING) : parent->CreateChild(irp);
        return true;
    }
    KsObject* object = KsObjectOf(file);
    if (!object) return false;
    switch (sp->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
        bool gone;
        {
            std::lock_guard<std::mutex> g(context->lock);
            gone = context->state == DeviceState::SurpriseRemoved;
        }
        if (gone) {
            *status = CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED);
        } else if (sp->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY) {
            *status = DispatchProperty(object, irp);
        } else {
            *status = object->DeviceControl(irp);
        }
        return true;
    }
    case IRP_MJ_CLEANUP:
        object->Cleanup();
        *status = CompleteIrp(irp, STATUS_SUCCESS);
        return true;
    case IRP_MJ_CLOSE:
        // The file lets go of the object before the reference is dropped, because Release may
        // destroy it and KsObjectOf would then read freed memory.
        file->FsContext = nullptr;
        object->Close();
        object->Release();
        *status = CompleteIrp(irp, STATUS_SUCCESS);
        return true;
    default:
        *status = CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
        return true;
    }
}

NTSTATUS DispatchPortProperties(const PortProperty* items, size_t count, KsObject* object, PropertyCall* call) {
    for (size_t i = 0; i < count; ++i) {
        const PortProperty& item = items[i];
        if (!SameGuid(*item.set, call->property.Set) || item.id != call->property.Id) continue;
        NTSTATUS status = CheckVerb(call, item.verbs);
        if (!NT_SUCCESS(status)) return status;
        // Answered before the input size check, so a client can ask for access flags with a bare
        // KSPROPERTY, even for an item that needs a pin id.
        if (call->verb & KSPROPERTY_TYPE_BASICSUPPORT) return AnswerAccessFlags(call, item.verbs);
        if (call->inputLength < item.inputSize) return STATUS_INVALID_BUFFER_SIZE;
        return item.handler(object, call);
    }
    return STATUS_NOT_FOUND;
}

// The first item with the same set and id decides the result; later duplicates are never reached.
// Both targets are handed to the handler as they are, with no reference added.
NTSTATUS DispatchAutomation(const PCAUTOMATION_TABLE* table, PropertyCall* call, PUNKNOWN majorTarget,
                            PUNKNOWN minorTarget) {
    if (!table || !table->Properties || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM)) return STATUS_NOT_FOUND;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = reinterpret_cast<const PCPROPERTY_ITEM*>(
            reinterpret_cast<const UCHAR*>(table->Properties) + static_cast<size_t>(i) * table->PropertyItemSize);
        if (!item->Set || !SameGuid(*item->Set, call->property.Set) || item->Id != call->property.Id) continue;
        NTSTATUS status = CheckVerb(call, item->Flags);
        if (!NT_SUCCESS(status)) return status;
        // An item that flags its own basic support gets the call in its handler; for the others
        // the flags are answered here.
        if ((call->verb & KSPROPERTY_TYPE_BASICSUPPORT) && !(item->Flags & PCPROPERTY_ITEM_FLAG_BASICSUPPORT))
            return AnswerAccessFlags(call, item->Flags);
        if (!item->Handler) return STATUS_INVALID_DEVICE_REQUEST;
        PCPROPERTY_REQUEST request = {};
        request.MajorTarget = majorTarget;
        request.MinorTarget = minorTarget;
        request.Node = call->node;
        request.PropertyItem = item;
        request.Verb = call->verb;
        // The instance is what follows the property header. A node request 4 bytes longer than
        // KSNODEPROPERTY gives a size of 4, and one of exactly that length gives 0 and a null
        // Instance.
        request.InstanceSize = call->inputLength - call->headerLength;
        request.Instance = request.InstanceSize ? call->input + call->headerLength : nullptr;
        request.ValueSize = call->valueLength;
        request.Value = call->value;
        request.Irp = call->irp;
        status = item->Handler(&request);
        // ValueSize goes in as the buffer's size and comes back as the handler's answer. It is
        // copied on failure too, so a size the handler asks for reaches the client.
        call->information = request.ValueSize;
        return status;
    }
    return STATUS_NOT_FOUND;
}

}  // namespace simkm::portcls
