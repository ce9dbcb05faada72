// CUsbDevice: the driver's USB transport. It reads the device's standard
// descriptors, learns the bus speed, selects the configuration and alternate
// settings, and sends URBs down the stack: synchronously for descriptor,
// selection, control and pipe requests, asynchronously for data transfers, which
// finish in one completion routine that hands the result to a per-transfer
// callback. It knows nothing of audio.
#pragma once

#include <wdm.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbbusif.h>

// Pool tag "USBA": URBs, descriptor copies, interface information, transfer contexts.
#define USBA_POOL_TAG 'ABSU'

class CUsbDevice;

// Called at the IRQL at which the stack completes the transfer (up to
// DISPATCH_LEVEL). Frames is 0 for bulk and interrupt transfers.
typedef VOID (*TransferCallback)(NTSTATUS Status, ULONG BytesTransferred, PVOID CallbackContext, ULONG Frames);

// One per asynchronous transfer in flight.
struct TransferContext {
    PURB Urb;
    PUSBD_PIPE_INFORMATION Pipe;
    TransferCallback Callback;
    PVOID CallbackContext;
    CUsbDevice* Device;
};

class CUsbDevice {
public:
    CUsbDevice();
    virtual ~CUsbDevice();

    // Called by the completion routine for every finished asynchronous transfer,
    // before the URB is freed and before the transfer's callback runs.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    virtual VOID OnUrbComplete(_In_ NTSTATUS Status, _In_ PURB Urb, _Inout_ TransferContext* Context) = 0;

    _Must_inspect_result_
    NTSTATUS Initialize(_In_ PDEVICE_OBJECT LowerDeviceObject, _In_ ULONG IrpCount);
    _Must_inspect_result_
    NTSTATUS SubmitUrbSync(_In_ PURB Urb);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    _Must_inspect_result_
    NTSTATUS SelectConfiguration(_In_ PUSBD_INTERFACE_LIST_ENTRY InterfaceList, _In_ LONG Count);
    _Must_inspect_result_
    NTSTATUS SelectInterface(_In_ UCHAR InterfaceNumber, _In_ UCHAR AlternateSetting);
    // The pipe stays valid memory until the configuration is selected again:
    // a selection of its interface rewrites it in place, to the pipe at that
    // place in the new alternate setting, or to one without a handle.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    PUSBD_PIPE_INFORMATION FindPipe(_In_ UCHAR EndpointAddress);
    _Must_inspect_result_
    NTSTATUS SubmitTransfer(_In_ PUSBD_PIPE_INFORMATION Pipe, _Inout_updates_bytes_(Length) PVOID Buffer, _In_ ULONG Length, _In_ UCHAR TransferFlags,
                            _In_ TransferCallback Callback, _In_opt_ PVOID CallbackContext);
    _Must_inspect_result_
    NTSTATUS SubmitIrp(_In_ PURB Urb, _Inout_ TransferContext* Context);
    static NTSTATUS TransferCompletionRoutine(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_opt_ PVOID Context);
    // BytesTransferred, when given, receives the length of the data stage.
    NTSTATUS ControlTransfer(_In_ UCHAR bmRequestType, _In_ UCHAR bRequest, _In_ USHORT wValue, _In_ USHORT wIndex, _In_ USHORT wLength,
                             _Inout_updates_bytes_(wLength) PVOID Buffer, _Out_opt_ PULONG BytesTransferred = NULL);
    NTSTATUS ResetPipe(_In_ PUSBD_PIPE_INFORMATION Pipe);
    NTSTATUS AbortPipe(_In_ PUSBD_PIPE_INFORMATION Pipe);
    NTSTATUS GetStringDescriptor(_In_ UCHAR Index, _In_ USHORT LanguageId, _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length);
    VOID IncrementIoCount();
    VOID DecrementIoCount();

    BOOLEAN IsSuperSpeed() const { return m_SuperSpeed; }
    BOOLEAN IsHighSpeed() const { return m_HighSpeed; }
    const USB_DEVICE_DESCRIPTOR* GetDeviceDescriptor() const { return &m_DeviceDescriptor; }
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() const { return m_ConfigurationDescriptor; }
    PUSB_STRING_DESCRIPTOR GetLanguageIdDescriptor() const { return m_LanguageIdDescriptor; }
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() const { return m_ConfigurationHandle; }
    PDEVICE_OBJECT GetLowerDeviceObject() const { return m_LowerDeviceObject; }
    ULONG GetOutstandingRequests();
    ULONG GetFreeIrpCount();

    // Waits until no request sent by this object is outstanding, at PASSIVE_LEVEL.
    // A completion routine calls OnUrbComplete, so the destructor of every derived
    // class calls this first; the base destructor waits again for its own lists.
    VOID WaitForOutstandingRequests();

private:
    _Must_inspect_result_
    NTSTATUS QueryBusInterface();
    VOID ReleaseBusInterface();
    _Must_inspect_result_
    NTSTATUS ReadDescriptor(_In_ UCHAR DescriptorType, _In_ UCHAR Index, _In_ USHORT LanguageId, _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                            _Out_ PULONG BytesTransferred);
    _Must_inspect_result_
    NTSTATUS ReadConfigurationDescriptor();
    _Must_inspect_result_
    NTSTATUS ReadLanguageIds();
    NTSTATUS StoreInterfaceInfo(_In_ LONG Slot, _In_ PUSBD_INTERFACE_INFORMATION Interface);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    ULONG LargestInterfaceSize(_In_ UCHAR InterfaceNumber) const;
    VOID FreeInterfaceInfo();
    NTSTATUS PipeRequest(_In_ PUSBD_PIPE_INFORMATION Pipe, _In_ USHORT Function);
    ULONG CompleteIsochronous(_In_ NTSTATUS Status, _In_ PURB Urb, _In_ PUSBD_PIPE_INFORMATION Pipe, _Out_ PULONG Bytes);
    VOID AllocateIrps(_In_ ULONG Count);
    VOID FreeIrps();
    PIRP TakeIrp();
    VOID ReturnIrp(_Inout_ PIRP Irp);

protected:
    BOOLEAN m_SuperSpeed;
    BOOLEAN m_HighSpeed;
    USB_DEVICE_DESCRIPTOR m_DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR m_ConfigurationDescriptor;
    PDEVICE_OBJECT m_LowerDeviceObject;
    USBD_CONFIGURATION_HANDLE m_ConfigurationHandle;
    LONG m_InterfaceCount;
    PUSBD_INTERFACE_INFORMATION* m_InterfaceInfo;
    PULONG m_InterfaceCapacity;  // bytes of each slot's copy, in m_InterfaceInfo's allocation
    KMUTEX m_InterfaceMutex;
    PUSB_STRING_DESCRIPTOR m_LanguageIdDescriptor;
    USB_BUS_INTERFACE_USBDI_V1 m_BusInterface;
    ULONG m_OutstandingRequests;
    KSPIN_LOCK m_OutstandingLock;
    KEVENT m_IdleEvent;
    KEVENT m_DrainEvent;
    NPAGED_LOOKASIDE_LIST m_TransferContextList;
    LIST_ENTRY m_IrpFreeList;
    KSPIN_LOCK m_IrpFreeListLock;
};
