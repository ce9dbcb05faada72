// PortCls's own records: the device context behind each adapter FDO, the
// registered subdevices, and the interface its ports offer it.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace simkm::portcls {

// Pool tags, as a pool dump shows them: "PcDv", "PcPt", "PcRl", "PcSg", "PcDr".
constexpr ULONG kDeviceTag = 'vDcP';
constexpr ULONG kPortTag = 'tPcP';
constexpr ULONG kResourceListTag = 'lRcP';
constexpr ULONG kServiceGroupTag = 'gScP';
constexpr ULONG kDriverTag = 'rDcP';

// What PortCls needs of a port it registers as a subdevice.
DEFINE_GUID(IID_IPortClsSubdevice, 0x7D3C8E5A, 0x2B41, 0x4F0E, 0x9C, 0x61, 0x3A, 0x8D, 0x52, 0x0B, 0x7E, 0x94);
DECLARE_INTERFACE_(IPortClsSubdevice, IUnknown) {
    // The miniport's descriptor; NULL until Init succeeded.
    STDMETHOD_(const PCFILTER_DESCRIPTOR*, FilterDescriptor)(THIS) PURE;
    // The port's own interface class beside KSCATEGORY_AUDIO (GUID_NULL for none).
    STDMETHOD_(const GUID*, PortCategory)(THIS) PURE;
    // An IRP_MJ_CREATE naming the subdevice; the port completes it.
    STDMETHOD_(NTSTATUS, NewFile)(THIS_ PIRP Irp) PURE;
    STDMETHOD_(void, PowerChangeNotify)(THIS_ POWER_STATE State) PURE;
    // Lets the miniport (and what else the port holds of the driver's) go,
    // which ends the miniport's hold on the port.
    STDMETHOD_(void, ReleaseChildren)(THIS) PURE;
};
typedef IPortClsSubdevice* PPORTCLSSUBDEVICE;

struct Subdevice {
    std::u16string name;
    PPORTCLSSUBDEVICE port = nullptr;  // referenced
    PUNKNOWN identity = nullptr;       // the port's IUnknown, to find it again (not referenced)
    std::vector<UNICODE_STRING> links;
};

class CPortCommon;

enum class DeviceState { NotStarted, Started, Stopped, SurpriseRemoved };

struct DeviceContext {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;  // what the FDO is attached to
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxSubdevices = 0;

    std::mutex lock;  // guards what follows; never held while a driver is called
    std::condition_variable idle;
    ULONG activeIrps = 0;
    bool removing = false;
    DeviceState state = DeviceState::NotStarted;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    std::vector<Subdevice> subdevices;
    std::vector<CPortCommon*> ports;                 // ports initialised on the device (not referenced)
    PADAPTERPOWERMANAGEMENT adapterPower = nullptr;  // referenced
};

// The device context of a PortCls FDO, or NULL.
DeviceContext* ContextOf(PDEVICE_OBJECT device);

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status);
// Sends the IRP to the device below and waits for it; answers its status. The
// IRP is back with the caller, who completes it.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp);
// The adapter's power interface with a reference, or NULL.
PADAPTERPOWERMANAGEMENT AdapterPower(DeviceContext* context);

NTSTATUS DispatchPnp(DeviceContext* context, PIRP irp);
NTSTATUS DispatchPower(DeviceContext* context, PIRP irp);

// Subdevices (subdevices.cpp).
NTSTATUS CreateOnSubdevice(DeviceContext* context, PIRP irp);
void DisableSubdevices(DeviceContext* context);
void UnregisterAllSubdevices(DeviceContext* context);
NTSTATUS UnregisterSubdevice(DeviceContext* context, PUNKNOWN port);
void NotifySubdevices(DeviceContext* context, POWER_STATE state);
void AttachPort(DeviceContext* context, CPortCommon* port);
void DetachPort(DeviceContext* context, CPortCommon* port);
// Device removal: every port of the device lets its miniport go and forgets the device.
void ReleaseAllPorts(DeviceContext* context);

// WaveRT page faults (wavertportstream.cpp).
void ClearPageFaults();

// Ports (portwavert.cpp, portmidi.cpp).
NTSTATUS NewPortWaveRT(PPORT* port);
NTSTATUS NewPortMidi(PPORT* port);

}  // namespace simkm::portcls
