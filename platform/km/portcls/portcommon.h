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

    // The miniport with a reference, or NULL once the port let it go.
    PMINIPORT ReferenceMiniport();

protected:
    // The interfaces of this class, for the derived NonDelegatingQueryInterface.
    NTSTATUS QueryCommon(REFIID InterfaceId, PVOID* Interface);
    // Before the miniport's Init: the device and the miniport's interface.
    NTSTATUS BeginInit(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport, REFIID miniportId, PVOID* miniport);
    // After it: the description, the optional interfaces, the device's list.
    NTSTATUS FinishInit(PMINIPORT miniport);
    // A failed Init lets the miniport and the device go and answers status.
    NTSTATUS AbandonInit(PMINIPORT miniport, NTSTATUS status);
    // What a derived port holds of the driver's beside the miniport.
    virtual void ReleaseMore() {}
    NTSTATUS QueryDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer, PULONG resultLength);

private:
    DeviceContext* context_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;  // the device's, from Init on
    std::mutex lock_;               // guards the miniport's interfaces
    PMINIPORT miniport_ = nullptr;
    PPOWERNOTIFY powerNotify_ = nullptr;
    PPINCOUNT pinCount_ = nullptr;
    PPCFILTER_DESCRIPTOR descriptor_ = nullptr;
};

// A port of the given port interface, with the IPort methods every port
// answers alike.
template <typename PortInterface>
class CPortBase : public PortInterface, public CPortCommon {
public:
    explicit CPortBase(PUNKNOWN outer) : CPortCommon(outer) {}

    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                              PVOID PropertyBuffer, PULONG ResultLength) override {
        return QueryDeviceProperty(DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
    }

    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK,
                                           POBJECT_ATTRIBUTES, ULONG, PULONG) override {
        if (OutRegistryKey) *OutRegistryKey = NULL;
        return STATUS_NOT_IMPLEMENTED;
    }
};

// A new port object of class Port, handed out through its port interface.
template <typename Port, typename PortInterface>
NTSTATUS NewPortObject(PPORT* port) {
    auto* p = new (NonPagedPool, kPortTag) Port(NULL);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    *port = PPORT(static_cast<PortInterface*>(p));
    (*port)->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace simkm::portcls
