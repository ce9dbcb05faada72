// What every port does: keep its device and miniport, offer itself to PortCls
// as a subdevice, withdraw the subdevice, pass power changes to the miniport.
#pragma once

#include "portcls_private.h"

namespace simkm::portcls {

class CPortCommon : public IUnregisterSubdevice, public IPortClsSubdevice, public CUnknown {
public:
    explicit CPortCommon(PUNKNOWN outer) : CUnknown(outer) {}
    ~CPortCommon() override;

    // Removal: the device goes before the port.
    void ForgetDevice() { context_ = nullptr; }

    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

    // IPortClsSubdevice
    STDMETHODIMP_(const PCFILTER_DESCRIPTOR*) FilterDescriptor() override { return descriptor_; }
    STDMETHODIMP_(NTSTATUS) NewFile(PIRP Irp) override;
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE State) override;
    STDMETHODIMP_(void) ReleaseChildren() override;

protected:
    // The interfaces of this class, for the derived NonDelegatingQueryInterface.
    NTSTATUS QueryCommon(REFIID InterfaceId, PVOID* Interface);
    // Before the miniport's Init: the device and the miniport's interface.
    NTSTATUS BeginInit(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, REFIID miniportId, PVOID* miniport);
    // After it: the description, the optional interfaces, the device's list.
    NTSTATUS FinishInit(PMINIPORT miniport);
    // What a derived port holds of the driver's beside the miniport.
    virtual void ReleaseMore() {}
    NTSTATUS QueryDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer, PULONG resultLength);

private:
    DeviceContext* context_ = nullptr;
    std::mutex lock_;  // guards the miniport's interfaces
    PMINIPORT miniport_ = nullptr;
    PPOWERNOTIFY powerNotify_ = nullptr;
    PPINCOUNT pinCount_ = nullptr;
    PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace simkm::portcls
