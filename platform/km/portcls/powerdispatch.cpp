// PortCls's handling of device power requests: the adapter's query and
// change, and the miniports' notifications, in the order PortCls documents
// (notify, then change, going down; change, then notify, coming up).
#include "portcls_private.h"

namespace simkm::portcls {

namespace {

// Starts the next power request while the current stack location still belongs to this driver, as
// PoStartNextPowerIrp requires, and only then skips that location. After PoCallDriver the request
// is no longer this driver's, so callers return the result and do not touch the IRP again.
NTSTATUS PassDown(DeviceContext* context, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(context->lower, irp);
}

// Completes a refused request here, so the device below does not see it. The next power request is
// still started, or later ones would stay held back.
NTSTATUS Fail(PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status);
}

NTSTATUS QueryPower(DeviceContext* context, PIRP irp, POWER_STATE state) {
    NTSTATUS status = STATUS_SUCCESS;
    // An adapter without a power interface has no say, and the query then succeeds. The reference
    // AdapterPower hands out is given back once the answer is in.
    if (PADAPTERPOWERMANAGEMENT power = AdapterPower(context)) {
        status = power->QueryPowerChangeState(state);
        power->Release();
    }
    if (!NT_SUCCESS(status)) return Fail(irp, status);
    // A driver that agrees has to set success before it passes a power request down.
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(context, irp);
}

void ChangeAdapter(DeviceContext* context, POWER_STATE state) {
    PoSetPowerState(context->fdo, DevicePowerState, state);
    {
        // The lock covers only the recorded state. It is dropped before the adapter is called, so
        // the adapter's code does not run under it.
        std::lock_guard<std::mutex> g(context->lock);
        context->power = state.DeviceState;
    }
    if (PADAPTERPOWERMANAGEMENT power = AdapterPower(context)) {
        power->PowerChangeState(state);
        power->Release();
    }
}

NTSTATUS SetPower(DeviceContext* context, PIRP irp, POWER_STATE state) {
    // Any state other than D0 counts as going down, so D1 to D3 take the same path. The request is
    // passed on last, because the miniports and the adapter still need a powered device while they
    // are told.
    if (state.DeviceState != PowerDeviceD0) {
        NotifySubdevices(context, state);
        ChangeAdapter(context, state);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    }
    // Powering up: the device below first.
    NTSTATUS status = ForwardAndWait(context, irp);
    // If the device below fails to power up, nobody is notified and context->power keeps its old
    // value.
    if (NT_SUCCESS(status)) {
        ChangeAdapter(context, state);
        NotifySubdevices(context, state);
    }
    // ForwardAndWait has brought the request back to this driver, so it is completed here and not
    // passed down a second time.
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status);
}

}  // namespace

NTSTATUS DispatchPower(DeviceContext* context, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // Only device power concerns the adapter and miniports; a system power request goes straight
    // to the device below.
    if (sp->Parameters.Power.Type != DevicePowerState) return PassDown(context, irp);
    switch (sp->MinorFunction) {
    case IRP_MN_QUERY_POWER:
        return QueryPower(context, irp, sp->Parameters.Power.State);
    case IRP_MN_SET_POWER:
        return SetPower(context, irp, sp->Parameters.Power.State);
    default:
        return PassDown(context, irp);
    }
}

}  // namespace simkm::portcls
