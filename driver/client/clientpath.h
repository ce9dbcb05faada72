// The private client path: the "\asio" file objects that the package's own
// user-mode parts open on the audio filter, their client context, and the
// dispatch routines installed in front of PortCls. Requests on any other file
// object of the device are PortCls's.
#pragma once

#include <wdm.h>

#include "adapterinterfaces.h"

// The bytes 6F 69 73 61 in memory.
#define ASIO_CLIENT_MAGIC 0x6173696F
// A read or write position not placed yet.
#define ASIO_POSITION_UNPLACED 0xFFFFFFFF
// Pool tag "PcNw": the serial-number buffers.
#define PCNW_POOL_TAG 'wNcP'

// One per open client file object (non-paged pool, "USBA"), kept in its
// FsContext2.
struct AsioClientContext {
    PADAPTERCOMMON Adapter;  // the device's, without a reference of its own
    PADAPTERASIO Asio;       // one reference, released at close
    ULONG ReadPosition;
    LIST_ENTRY ReadQueue;      // pending reads, through Tail.Overlay.ListEntry
    KSPIN_LOCK ReadQueueLock;  // also guards Started and Suspended against a read being queued
    ULONG WritePosition;
    LIST_ENTRY ClientLink;  // in the adapter's client list
    ULONG Magic;
    BOOLEAN Suspended;
    BOOLEAN Started;  // the client holds the uses of one Start
    ULONGLONG CaptureTimeStamp;
    KSPIN_LOCK CounterLock;
    PIRP CounterRequest;
    PULONG MappedCounter;
    volatile LONG Flags;
    // The file object the context was made for: a context is the driver's
    // only when it names the file object that holds it.
    PFILE_OBJECT FileObject;
    // Serialises this client's start, stop and cleanup, so that its uses of
    // the streams are taken and given back once.
    KMUTEX ControlMutex;
};

// A context as a client is created: no adapter yet, positions unplaced,
// empty queue, the magic set.
VOID InitializeClientContext(_Out_ AsioClientContext* Context, _In_opt_ PFILE_OBJECT FileObject = NULL);

// The client context of a file object, or NULL when the file object is none
// of the driver's clients.
_Must_inspect_result_ AsioClientContext* ClientOfFileObject(_In_opt_ PFILE_OBJECT FileObject);

// Attaches a context to the stack location's file object (FsContext2), or
// detaches it with NULL; an occupied field is never overwritten.
VOID SetFileObjectContext(_In_opt_ PIO_STACK_LOCATION Stack, _In_opt_ AsioClientContext* Context);

// Sets or clears a client's started flag; a start unplaces both positions.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID SetClientStarted(_Inout_ AsioClientContext* Context, _In_ BOOLEAN Started);

// Takes the client's pending counter request (the counter is no longer
// incremented): NULL when there is none or its cancel routine has it.
_IRQL_requires_max_(DISPATCH_LEVEL) _Must_inspect_result_ PIRP TakeCounterRequest(_Inout_ AsioClientContext* Context);
// Takes the pending counter request and completes it with STATUS_SUCCESS.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID CompleteCounterRequest(_Inout_ AsioClientContext* Context);

// Takes a queued read off its queue for completion: FALSE when its cancel
// routine owns it (and will complete it). The caller holds the queue lock and
// has removed the entry.
_IRQL_requires_(DISPATCH_LEVEL) BOOLEAN ClaimQueuedRead(_Inout_ PIRP Irp);

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchCreate(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchCleanup(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchClose(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchRead(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchWrite(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchDeviceControl(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
