// The driver's outer shell: its entry and unload routines, the add-device and
// start routines PortCls calls, the installation of each device's one
// subdevice, and the PnP hook in front of PortCls's dispatching.
#pragma once

#include <portcls.h>

#include "adapterinterfaces.h"

// The device extension: PortCls's part, then the driver's.
struct DeviceExtension {
    UCHAR PortClassPart[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    // A plain copy of one of the adapter's references, set once the start completed.
    PADAPTERCOMMON Adapter;
    // Non-zero for the device's MIDI function; written by the USB model's initialisation.
    ULONG IsMidiFunction;
};
#define DEVICE_EXTENSION_SIZE 528
static_assert(sizeof(DeviceExtension) <= DEVICE_EXTENSION_SIZE, "the extension fits the size AddDevice asks for");

#define MAX_SUBDEVICES 2

// The WaveRT subdevice's name at each sample rate.
struct WaveSubdeviceName {
    ULONG SampleRate;
    PCWSTR Name;
};
extern const WaveSubdeviceName WaveSubdeviceNameTable[6];
#define MIDI_SUBDEVICE_NAME TEXT("Midi")

// The subdevice name of a rate, or NULL for a rate outside the table.
PCWSTR WaveSubdeviceNameOf(_In_ ULONG SampleRate);

extern "C" NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);
VOID DriverUnload(_In_ PDRIVER_OBJECT DriverObject);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AddDevice(_In_ PDRIVER_OBJECT DriverObject, _In_ PDEVICE_OBJECT PhysicalDeviceObject);
_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    StartDevice(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ PRESOURCELIST ResourceList);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DispatchPnp(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);

typedef NTSTATUS (*PMINIPORT_CREATOR)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// The device's one subdevice: "Midi" for a MIDI function, else the WaveRT
// filter named after the adapter's current rate.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    InstallSubdevices(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ PADAPTERCOMMON AdapterCommon,
                      _In_ PRESOURCELIST ResourceList);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    InstallSubdevice(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp, _In_ PCWSTR Name, _In_ REFGUID PortClassId,
                     _In_ PMINIPORT_CREATOR MiniportCreator, _In_ PUNKNOWN UnknownAdapter,
                     _In_ PRESOURCELIST ResourceList);
