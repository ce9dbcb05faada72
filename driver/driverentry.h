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
PCWSTR WaveSubdeviceNameOf(ULONG SampleRate);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

typedef NTSTATUS (*PMINIPORT_CREATOR)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown, POOL_TYPE PoolType);

// The device's one subdevice: "Midi" for a MIDI function, else the WaveRT
// filter named after the adapter's current rate.
NTSTATUS InstallSubdevices(PDEVICE_OBJECT DeviceObject, PIRP Irp, PADAPTERCOMMON AdapterCommon,
                           PRESOURCELIST ResourceList);
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PMINIPORT_CREATOR MiniportCreator, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList);
