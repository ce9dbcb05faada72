// The private client path's dispatch routines. Until the client service is
// built no file object is a client: every request goes to PortCls unchanged.
#include "client/clientpath.h"

#include <portcls.h>

VOID InitializeClientContext(AsioClientContext* Context) {
    RtlZeroMemory(Context, sizeof(*Context));
    Context->ReadPosition = ASIO_POSITION_UNPLACED;
    Context->WritePosition = ASIO_POSITION_UNPLACED;
    InitializeListHead(&Context->ReadQueue);
    KeInitializeSpinLock(&Context->ReadQueueLock);
    InitializeListHead(&Context->ClientLink);
    KeInitializeSpinLock(&Context->CounterLock);
    Context->Magic = ASIO_CLIENT_MAGIC;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }

NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }

NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }

NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return PcDispatchIrp(DeviceObject, Irp); }
