// PortCls's handling of PnP requests: the start with the adapter's start
// routine, capabilities, surprise removal and removal. Resource rebalance
// needs an adapter that supports it, which these drivers do not register, so
// a stop is refused.
#include "portcls_private.h"

#include <new>

namespace simkm::portcls {

namespace {

// The status goes in first, because the IRP belongs to the drivers below once IoCallDriver is
// entered. Skipping the stack location gives them this one, so no completion routine can be set
// here.
NTSTATUS PassDown(DeviceContext* context, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lower, irp);
}

void SetState(DeviceContext* context, DeviceState state) {
    std::lock_guard<std::mutex> g(context->lock);
    context->state = state;
}

NTSTATUS StartAdapter(DeviceContext* context, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    PRESOURCELIST resources = nullptr;
    NTSTATUS status =
        PcNewResourceList(&resources, NULL, PagedPool, sp->Parameters.StartDevice.AllocatedResourcesTranslated,
                          sp->Parameters.StartDevice.AllocatedResources);
    if (!NT_SUCCESS(status)) return status;
    status = context->startDevice(context->fdo, irp, resources);
    resources->Release();
    if (NT_SUCCESS(status)) SetState(context, DeviceState::Started);
    return status;
}

NTSTATUS Start(DeviceContext* context, PIRP irp) {
    NTSTATUS status = ForwardAndWait(context, irp);  // the bus starts the device first
    if (NT_SUCCESS(status)) status = StartAdapter(context, irp);
    return CompleteIrp(irp, status);
}

NTSTATUS QueryCapabilities(DeviceContext* context, PIRP irp) {
    NTSTATUS status = ForwardAndWait(context, irp);
    if (NT_SUCCESS(status)) {
        PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
        if (PADAPTERPOWERMANAGEMENT power = AdapterPower(context)) {
            // The bus has already filled in caps, so the adapter adjusts its values. Without a
            // power interface the bus's answer stands.
            status = power->QueryDeviceCapabilities(caps);
            power->Release();
        }
    }
    return CompleteIrp(irp, status);
}

// Drops what the start gave the device: its subdevices and the adapter's power interface.
void ReleaseStart(DeviceContext* context) {
    UnregisterAllSubdevices(context);
    PADAPTERPOWERMANAGEMENT power;
    {
        // The pointer is taken out under the lock but released outside it, since Release can run
        // driver code. When a remove follows a stop, this finds NULL and releases nothing twice.
        std::lock_guard<std::mutex> g(context->lock);
        power = context->adapterPower;
        context->adapterPower = nullptr;
    }
    if (power) power->Release();
}

NTSTATUS Remove(DeviceContext* context, PIRP irp) {
    {
        std::unique_lock<std::mutex> g(context->lock);
        context->removing = true;
        // The count includes this IRP, so its share must go first or the wait would never end.
        // With two others in flight, 3 becomes 2 here, and the wait lasts until both have
        // finished.
        context->activeIrps--;  // this one
        context->idle.wait(g, [&] { return context->activeIrps == 0; });
    }
    ReleaseStart(context);
    // Ports hold a plain pointer to the context, so they must forget it before it is destroyed.
    ReleaseAllPorts(context);
    NTSTATUS status = PassDown(context, irp, STATUS_SUCCESS);
    // Saved because the context goes before the device object. Detaching waits until PassDown has
    // used context->lower, and the destructor is called by hand because ExFreePoolWithTag frees
    // only memory.
    PDEVICE_OBJECT fdo = context->fdo;
    IoDetachDevice(context->lower);
    context->~DeviceContext();
    ExFreePoolWithTag(context, kDeviceTag);
    IoDeleteDevice(fdo);
    return status;
}

}  // namespace

NTSTATUS DispatchPnp(DeviceContext* context, PIRP irp) {
    PAGED_CODE();
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return Start(context, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(context, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    case IRP_MN_STOP_DEVICE:
        ReleaseStart(context);
        SetState(context, DeviceState::Stopped);
        return PassDown(context, irp, STATUS_SUCCESS);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return PassDown(context, irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        SetState(context, DeviceState::SurpriseRemoved);
        DisableSubdevices(context);
        return PassDown(context, irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return Remove(context, irp);
    default:
        return PassDown(context, irp, irp->IoStatus.Status);
    }
}

}  // namespace simkm::portcls
