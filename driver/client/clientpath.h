// The private client path: the "\asio" file objects that the package's own
// user-mode parts open on the audio filter, their client context, and the
// dispatch routines installed in front of PortCls. For now every request is
// PortCls's; the control codes and the client reads and writes come with the
// client service.
#pragma once

#include <wdm.h>

#include "adapterinterfaces.h"

// The bytes 6F 69 73 61 in memory.
#define ASIO_CLIENT_MAGIC 0x6173696F
// A read or write position not placed yet.
#define ASIO_POSITION_UNPLACED 0xFFFFFFFF

// One per open client file object (non-paged pool, "USBA"), kept in its
// FsContext2.
struct AsioClientContext {
    PADAPTERCOMMON Adapter;  // the device's, without a reference of its own
    PADAPTERASIO Asio;       // one reference, released at close
    ULONG ReadPosition;
    LIST_ENTRY ReadQueue;  // pending reads, through Tail.Overlay.ListEntry
    KSPIN_LOCK ReadQueueLock;
    ULONG WritePosition;
    LIST_ENTRY ClientLink;  // in the adapter's client list
    ULONG Magic;
    BOOLEAN Suspended;
    BOOLEAN Started;
    ULONGLONG CaptureTimeStamp;
    KSPIN_LOCK CounterLock;
    PIRP CounterRequest;
    PULONG MappedCounter;
    volatile LONG Flags;
};

// A context as a client is created: no adapter yet, positions unplaced,
// empty queue, the magic set.
VOID InitializeClientContext(AsioClientContext* Context);

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
