// Object manager: a private header with type and reference count in front of
// every object the kernel allocates, and one kernel handle table.
#include "kernel_private.h"

#include <atomic>
#include <new>
#include <unordered_map>

using namespace simkm::kernel;

namespace {

// Gives kernel objects a shared lifetime: CreateObject hands back the body just after a hidden
// header, and the header's counts decide when the object dies. A handle owns one pointer
// reference, so closing it runs the type's close procedure and then drops that reference. The last
// dereference runs the delete procedure and returns the memory to where it came from. The handle
// table's mutex covers lookups and changes, while type procedures run outside it.
constexpr ULONG kObjectMagic = 0x4A424F4B;  // "KOBJ"
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ULL;
constexpr ULONG kReferenceByPointer = 0x18;

// The alignment also rounds the header's size up to a multiple of 16, so the body that follows
// starts on a 16-byte boundary whenever the allocation does.
struct alignas(16) ObjectHeader {
    ULONG magic;
    ULONG poolTag;  // 0: from the host heap
    POBJECT_TYPE type;
    // Includes the references held by open handles; handleCount is a separate tally for the close
    // procedure.
    std::atomic<LONG_PTR> pointerCount;
    std::atomic<LONG> handleCount;
};

ObjectHeader* HeaderOf(PVOID object) { return static_cast<ObjectHeader*>(object) - 1; }

ObjectHeader* CheckedHeader(PVOID object, const char* function) {
    if (!object) BugCheck(kReferenceByPointer, nullptr, "%s of NULL", function);
    ObjectHeader* h = HeaderOf(object);
    // The magic is read from memory just before the pointer, so even this check needs those bytes
    // to be readable.
    if (h->magic != kObjectMagic)
        BugCheck(kReferenceByPointer, nullptr, "%s of %p, which is not an object", function, object);
    return h;
}

struct HandleTable {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, PVOID> objects;
    // Only counts up, so a closed handle's value is not handed out again and a stale handle fails
    // its lookup.
    ULONG_PTR next = 1;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

PVOID TakeHandle(HANDLE handle) {
    HandleTable& t = Handles();
    // Finding and erasing under one lock means that of two racing closes, one gets the object and
    // the other gets NULL. The handle's reference passes to the caller, who must drop it.
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == t.objects.end()) return NULL;
    PVOID object = it->second;
    t.objects.erase(it);
    return object;
}

void CloseObjectHandle(PVOID object) {
    ObjectHeader* h = HeaderOf(object);
    LONG remaining = h->handleCount.fetch_sub(1) - 1;
    // The handle's pointer reference is still held here, so the object is alive during the call.
    // Closing the first of two handles passes 1, the second 0.
    if (h->type->CloseProcedure) h->type->CloseProcedure(object, static_cast<ULONG>(remaining));
    ObfDereferenceObject(object);
}

// The exported type variables are pointers to pointers, so these variables give them something to
// point at.
POBJECT_TYPE threadTypePointer = &ThreadObjectType;
POBJECT_TYPE processTypePointer = &ProcessObjectType;
POBJECT_TYPE eventTypePointer = &EventObjectType;
POBJECT_TYPE fileTypePointer = &FileObjectType;
POBJECT_TYPE deviceTypePointer = &DeviceObjectType;

}  // namespace

namespace simkm::kernel {

_OBJECT_TYPE ProcessObjectType = {"Process", nullptr, nullptr};
_OBJECT_TYPE EventObjectType = {"Event", nullptr, nullptr};
_OBJECT_TYPE FileObjectType = {"File", nullptr, nullptr};

PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize, ULONG poolTag) {
    SIZE_T total = sizeof(ObjectHeader) + bodySize;
    // A tag selects nonpaged pool and 0 the host heap; the non-throwing new lets both report
    // failure as NULL.
    void* memory = poolTag ? ExAllocatePoolWithTag(NonPagedPool, total, poolTag) : ::operator new(total, std::nothrow);
    if (!memory) return NULL;
    auto* h = new (memory) ObjectHeader;
    h->magic = kObjectMagic;
    h->poolTag = poolTag;
    h->type = type;
    // This first reference belongs to the caller, who releases it with ObfDereferenceObject.
    h->pointerCount.store(1);
    h->handleCount.store(0);
    PVOID body = h + 1;
    // The body is only zeroed and no constructor is run for it.
    memset(body, 0, bodySize);
    return body;
}

bool IsObject(PVOID object) { return object && HeaderOf(object)->magic == kObjectMagic; }

POBJECT_TYPE TypeOfObject(PVOID object) { return CheckedHeader(object, "TypeOfObject")->type; }

// A snapshot: other threads may change the count before the caller looks at it.
LONG_PTR PointerCount(PVOID object) { return CheckedHeader(object, "PointerCount")->pointerCount.load(); }

NTSTATUS CreateHandle(PVOID object, PHANDLE handle) {
    ObjectHeader* h = CheckedHeader(object, "CreateHandle");
    // Counted before the handle enters the table, since from then on another thread could close it
    // and drop a reference.
    h->pointerCount.fetch_add(1);
    h->handleCount.fetch_add(1);
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    // The counter is shifted to leave the two low bits clear: 1 gives 0xFFFFFFFF80000004 and 2
    // gives 0xFFFFFFFF80000008.
    ULONG_PTR value = kKernelHandleBit | (t.next++ << 2);
    t.objects.emplace(value, object);
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

PVOID ObjectOfHandle(HANDLE handle) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    // No reference is added, so the pointer is only good while something else, such as the open
    // handle, keeps the object alive.
    return it == t.objects.end() ? NULL : it->second;
}

void CloseAllHandles() {
    std::unordered_map<ULONG_PTR, PVOID> open;
    {
        HandleTable& t = Handles();
        std::lock_guard<std::mutex> guard(t.lock);
        // The table is emptied under the lock and the objects closed after it is released; a close
        // or delete procedure that used a handle would otherwise block on the same mutex.
        open.swap(t.objects);
    }
    for (auto& [value, object] : open) CloseObjectHandle(object);
}

}  // namespace simkm::kernel

POBJECT_TYPE* PsThreadType = &threadTypePointer;
POBJECT_TYPE* PsProcessType = &processTypePointer;
POBJECT_TYPE* ExEventObjectType = &eventTypePointer;
POBJECT_TYPE* IoFileObjectType = &fileTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &deviceTypePointer;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    UNREFERENCED_PARAMETER(AccessMode);
    *Object = NULL;
    HandleTable& t = Handles();
    // Held until the reference is added, so the handle cannot be closed between the lookup and the
    // increment.
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<ULONG_PTR>(Handle));
    if (it == t.objects.end()) return STATUS_INVALID_HANDLE;
    ObjectHeader* h = HeaderOf(it->second);
    // A null ObjectType accepts an object of whatever type.
    if (ObjectType && h->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    h->pointerCount.fetch_add(1);
    *Object = it->second;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        // Echoes the requested access; no rights are stored or compared.
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(AccessMode);
    ObjectHeader* h = CheckedHeader(Object, "ObReferenceObjectByPointer");
    if (ObjectType && h->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    h->pointerCount.fetch_add(1);
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    ObjectHeader* h = CheckedHeader(Object, "ObReferenceObject");
    LONG_PTR count = h->pointerCount.fetch_add(1) + 1;
    // A result of 1 means the count had already reached 0, so the object was being deleted and
    // cannot be revived.
    if (count <= 1)
        BugCheck(kReferenceByPointer, nullptr, "ObReferenceObject of %p, whose last reference was gone", Object);
    return count;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    ObjectHeader* h = CheckedHeader(Object, "ObDereferenceObject");
    LONG_PTR count = h->pointerCount.fetch_sub(1) - 1;
    if (count < 0) BugCheck(kReferenceByPointer, nullptr, "ObDereferenceObject of %p below zero references", Object);
    if (count > 0) return count;
    // Runs with the header still intact, so the procedure can use the object's type and body.
    if (h->type->DeleteProcedure) h->type->DeleteProcedure(Object);
    // Saved because the header is destroyed before the tag is needed to choose between pool and
    // heap.
    ULONG tag = h->poolTag;
    h->magic = 0;
    h->~ObjectHeader();
    if (tag)
        ExFreePoolWithTag(h, tag);
    else
        ::operator delete(h);
    return 0;
}

NTSTATUS ZwClose(HANDLE Handle) {
    PVOID object = TakeHandle(Handle);
    // Closing an unknown or already closed handle returns an error instead of stopping the
    // machine.
    if (!object) return STATUS_INVALID_HANDLE;
    CloseObjectHandle(object);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    if (!EventHandle) return STATUS_INVALID_PARAMETER;
    *EventHandle = NULL;
    auto* event = static_cast<PKEVENT>(CreateObject(&EventObjectType, sizeof(KEVENT), 0));
    if (!event) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(event, EventType, InitialState);
    NTSTATUS status = CreateHandle(event, EventHandle);
    // The count went from 1 to 2 in CreateHandle and returns to 1, so closing the handle deletes
    // the event unless others reference it.
    ObfDereferenceObject(event);  // the handle holds it now
    return status;
}
