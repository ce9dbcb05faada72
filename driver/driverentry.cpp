// Driver entry and unload, device addition and start, the installation of the
// device's one subdevice, and the PnP hook.
#include "driverentry.h"

#include "client/clientpath.h"
#include "engine/margintables.h"
#include "midi/miniportmidi.h"
#include "wavert/miniportwavert.h"
#include "trace.h"

// The rate of the device selects its filter name, so a device at 96000 Hz shows up as
// "wave_96000". WaveSubdeviceNameOf searches the table for an exact rate, which means a new rate
// needs an entry here before InstallSubdevices can install a filter for it.
const WaveSubdeviceName WaveSubdeviceNameTable[6] = {
    {44100, TEXT("wave_44100")}, {48000, TEXT("wave_48000")},   {88200, TEXT("wave_88200")},
    {96000, TEXT("wave_96000")}, {176400, TEXT("wave_176400")}, {192000, TEXT("wave_192000")},
};

namespace {

// The unload routine PortCls put in the driver object.
PDRIVER_UNLOAD g_PortClassUnload = NULL;

// The cast is valid because AddDevice asks PortCls for DEVICE_EXTENSION_SIZE bytes, and the
// driver's fields follow the part that PortCls keeps for itself.
DeviceExtension* ExtensionOf(PDEVICE_OBJECT DeviceObject) {
    return static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
}

// Must run after PcInitializeAdapterDriver, which fills the same MajorFunction entries with the
// handlers of PortCls and would overwrite these.
VOID InstallDispatchRoutines(PDRIVER_OBJECT DriverObject) {
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
}

}  // namespace

// Matches exactly, with no rounding to a near rate: 48000 gives "wave_48000", while 50000 gives
// NULL, which InstallSubdevices turns into a failure.
PCWSTR WaveSubdeviceNameOf(ULONG SampleRate) {
    for (const WaveSubdeviceName& entry : WaveSubdeviceNameTable) {
        if (entry.SampleRate == SampleRate) return entry.Name;
    }
    return NULL;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Tracing has to be set up before the first TraceEvents call.
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    DbgPrint("UsbAudio!DriverEntry\n");
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Entry");

    ReadMarginFormulas(RegistryPath);
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        InstallDispatchRoutines(DriverObject);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "PcInitializeAdapterDriver failed %!STATUS!", status);
    }
    // Read only now, because PcInitializeAdapterDriver has stored its own unload routine there. It
    // is saved before being replaced, so that DriverUnload can chain to it.
    g_PortClassUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Exit %!STATUS!", status);
    // A driver whose entry failed is never unloaded, so its provider goes now.
    if (!NT_SUCCESS(status)) WPP_CLEANUP(DriverObject);
    return status;
}

#pragma code_seg("PAGE")
VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
    PAGED_CODE();
    DbgPrint("UsbAudio!DriverUnload\n");
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Unload");
    // PortCls unloads first. WPP_CLEANUP comes last because nothing may trace after it.
    if (g_PortClassUnload != NULL) g_PortClassUnload(DriverObject);
    WPP_CLEANUP(DriverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    // PortCls calls StartDevice later, when the device is started; nothing is installed at this
    // point.
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, MAX_SUBDEVICES, DEVICE_EXTENSION_SIZE);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_PNP,
                "PDO %p: PcAddAdapterDevice %!STATUS!", PhysicalDeviceObject, status);
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    PAGED_CODE();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Entry, FDO %p", DeviceObject);
    // Returns the lowest device object of the stack with a reference added, which has to be
    // dropped again.
    PDEVICE_OBJECT pdo = IoGetDeviceAttachmentBaseRef(DeviceObject);
    if (pdo == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "No physical device object below %p", DeviceObject);
        return STATUS_UNSUCCESSFUL;
    }
    // The PDO outlives the FDO; the reference is not kept.
    ObDereferenceObject(pdo);

    DeviceExtension* extension = ExtensionOf(DeviceObject);
    // Both fields are reset before Init, which may set IsMidiFunction; clearing them later would
    // lose that result. If the start fails before the adapter is stored, Adapter stays NULL and
    // DispatchPnp skips its call.
    extension->Adapter = NULL;
    extension->IsMidiFunction = 0;

    PUNKNOWN unknown = NULL;
    NTSTATUS status = CreateAdapterCommon(&unknown);
    if (!NT_SUCCESS(status)) return status;
    PADAPTERCOMMON adapter = NULL;
    // On success this adds a second reference beside the one in unknown. Both are released at the
    // end, and adapter stays NULL if the query fails.
    status = unknown->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status)) {
        status = adapter->Init(pdo, DeviceObject);
        if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "Adapter start-up failed %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(PUNKNOWN(adapter), DeviceObject);
        if (!NT_SUCCESS(status))
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "Power registration failed %!STATUS!", status);
    }
    if (NT_SUCCESS(status)) {
        // Stored before the filter appears, so that a client opening it on
        // its arrival finds the adapter.
        extension->Adapter = adapter;
        // The result is kept apart from status on purpose: a device without a filter still counts
        // as started, and its adapter stays in the extension.
        NTSTATUS installed = InstallSubdevices(DeviceObject, Irp, adapter, ResourceList);
        if (!NT_SUCCESS(installed)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PNP, "Started without a filter: %!STATUS!", installed);
        }
    }
    if (adapter != NULL) adapter->Release();
    unknown->Release();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Exit %!STATUS!", status);
    return status;
}

NTSTATUS InstallSubdevices(PDEVICE_OBJECT DeviceObject, PIRP Irp, PADAPTERCOMMON AdapterCommon,
                           PRESOURCELIST ResourceList) {
    PAGED_CODE();
    if (DeviceObject == NULL || AdapterCommon == NULL) return STATUS_INVALID_PARAMETER;
    // Meaningful only after the adapter's Init, which is why StartDevice calls this function last.
    if (ExtensionOf(DeviceObject)->IsMidiFunction) {
        return InstallSubdevice(DeviceObject, Irp, MIDI_SUBDEVICE_NAME, CLSID_PortMidi, CreateMiniportMidi,
                                PUNKNOWN(AdapterCommon), ResourceList);
    }
    ULONG rate = 0;
    // The rate is read at installation, so the filter carries the name of the rate the adapter has
    // at that moment.
    NTSTATUS status = AdapterCommon->GetSampleRate(&rate);
    if (!NT_SUCCESS(status)) return status;
    PCWSTR name = WaveSubdeviceNameOf(rate);
    if (name == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "No filter name for %lu Hz", rate);
        return STATUS_UNSUCCESSFUL;
    }
    // The WaveRT port is always initialised without the start IRP.
    return InstallSubdevice(DeviceObject, NULL, name, CLSID_PortWaveRT, CreateMiniportWaveRT, PUNKNOWN(AdapterCommon),
                            ResourceList);
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          PMINIPORT_CREATOR MiniportCreator, PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    PAGED_CODE();
    PPORT port = NULL;
    NTSTATUS status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) {
        TraceEventsW(TRACE_LEVEL_ERROR, TRACE_PNP, TEXT("%s: PcNewPort failed %!STATUS!"), Name, status);
        return status;
    }
    PUNKNOWN miniport = NULL;
    // Without a creator, PortCls is asked for one of its own miniports for the class. Both calls
    // from InstallSubdevices pass a creator.
    if (MiniportCreator != NULL) {
        status = MiniportCreator(&miniport, PortClassId, NULL, NonPagedPoolNx);
    } else {
        status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), PortClassId);
    }
    if (!NT_SUCCESS(status)) {
        TraceEventsW(TRACE_LEVEL_ERROR, TRACE_PNP, TEXT("%s: no miniport %!STATUS!"), Name, status);
        // Only the port exists on this path, so only the port is released.
        port->Release();
        return status;
    }
    // The port must be bound to its miniport before it is registered, since registration makes the
    // filter available to be opened under Name.
    status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, ResourceList);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, Name, port);
    }
    TraceEventsW(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_PNP, TEXT("%s: %!STATUS!"),
                 Name, status);
    // These are the references of this function alone, dropped on success and on failure. After a
    // successful registration PortCls keeps the port through a reference of its own.
    miniport->Release();
    port->Release();
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // The adapter hears of the removal before PortCls handles the request. Other minor codes go
    // straight through.
    if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
        PADAPTERCOMMON adapter = ExtensionOf(DeviceObject)->Adapter;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "Surprise removal, adapter %p", adapter);
        if (adapter != NULL) adapter->SurpriseRemoval();
    }
    // The request is forwarded in every case and belongs to PortCls from here on, so Irp must not
    // be touched after this call.
    return PcDispatchIrp(DeviceObject, Irp);
}
#pragma code_seg()
