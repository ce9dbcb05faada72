// Files PortCls opened for its filters and pins: each carries a KS object in
// its FsContext, which serves the file's property requests and its children
// (the pins of a filter). Property requests are captured here, as the KS
// layer does, before a handler sees them: handlers work on pool copies of
// the caller's buffers, and only the bytes a handler reports go back.
#pragma once

#include "portcls_private.h"

#include <atomic>

namespace simkm::portcls {

constexpr ULONG kKsObjectSignature = 'OsKP';
constexpr ULONG kPropertyTag = 'pKcP';  // "PcKp": captured property buffers

// A property request, its buffers captured.
struct PropertyCall {
    KSPROPERTY property;  // the identifier, copied
    ULONG verb = 0;       // its flags without KSPROPERTY_TYPE_TOPOLOGY
    ULONG node = PCFILTER_NODE;
    PUCHAR input = nullptr;  // the whole input, the identifier included
    ULONG inputLength = 0;
    ULONG headerLength = sizeof(KSPROPERTY);  // what comes before the instance data
    PUCHAR value = nullptr;                   // NULL when the caller gave no value buffer
    ULONG valueLength = 0;
    ULONG_PTR information = 0;  // bytes answered (or needed, with STATUS_BUFFER_OVERFLOW)
    PIRP irp = nullptr;

    template <class T>
    const T* InputAs() const {
        return inputLength >= sizeof(T) ? reinterpret_cast<const T*>(input) : nullptr;
    }
    template <class T>
    T* ValueAs() {
        return value != nullptr && valueLength >= sizeof(T) ? reinterpret_cast<T*>(value) : nullptr;
    }
    // A fixed-size answer: the size for a size query, the value otherwise.
    template <class T>
    NTSTATUS Answer(const T& answer) {
        if (valueLength == 0) {
            information = sizeof(T);
            return STATUS_BUFFER_OVERFLOW;
        }
        T* out = ValueAs<T>();
        if (!out) return STATUS_BUFFER_TOO_SMALL;
        *out = answer;
        information = sizeof(T);
        return STATUS_SUCCESS;
    }
};

class KsObject {
public:
    KsObject() = default;
    virtual ~KsObject() = default;
    KsObject(const KsObject&) = delete;
    KsObject& operator=(const KsObject&) = delete;

    void AddRef() { refs_.fetch_add(1); }
    void Release() {
        if (refs_.fetch_sub(1) == 1) delete this;
    }
    // A create relative to this object's file; completes the IRP.
    virtual NTSTATUS CreateChild(PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); }
    virtual NTSTATUS Property(PropertyCall* call) = 0;
    // Any other control code on the file (a pin's stream reads and writes);
    // completes the IRP, or marks it pending and completes it later.
    virtual NTSTATUS DeviceControl(PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); }
    // The file's last handle went: requests the object holds for it end.
    virtual void Cleanup() {}
    // The file is closed: what the object holds of the driver goes now.
    virtual void Close() {}

    const ULONG signature = kKsObjectSignature;

private:
    std::atomic<LONG> refs_{1};
};

KsObject* KsObjectOf(PFILE_OBJECT file);
// The file holds the object's reference from now on.
void AttachKsObject(PFILE_OBJECT file, KsObject* object);
// Creates relative to a KS object's file, property requests and closes on
// its files. False: the file is no KS object's (and nothing was done).
bool DispatchKsFile(DeviceContext* context, PIRP irp, NTSTATUS* status);

// Items of the port's own property sets.
struct PortProperty {
    const GUID* set;
    ULONG id;
    ULONG verbs;      // KSPROPERTY_TYPE_GET, _SET
    ULONG inputSize;  // at least this much input
    NTSTATUS (*handler)(KsObject* object, PropertyCall* call);
};

// STATUS_NOT_FOUND when the table has no item of the set and id.
NTSTATUS DispatchPortProperties(const PortProperty* items, size_t count, KsObject* object, PropertyCall* call);
// A miniport's automation table, through PCPROPERTY_REQUEST; STATUS_NOT_FOUND
// when it has no such item.
NTSTATUS DispatchAutomation(const PCAUTOMATION_TABLE* table, PropertyCall* call, PUNKNOWN majorTarget,
                            PUNKNOWN minorTarget);

}  // namespace simkm::portcls
