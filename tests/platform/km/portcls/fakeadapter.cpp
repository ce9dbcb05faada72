/*
 * Plays a minimal audio adapter driver underneath PortCls and logs the calls that reach it.
 * DriverEntry lets PortCls fill the driver object and then puts its own PnP and unload hooks in
 * front; on start, StartDevice creates the adapter object, registers it for power management and
 * installs one subdevice made of a port and a miniport. Events, options and live-object counts
 * share one State under its lock, while a map with a lock of its own finds miniports by name for
 * Uninstall. Options are copied at the moment a callback needs them, so Reset has to come before
 * the callback it is meant to steer.
 */
#include "fakeadapter.h"

#include "startgate.h"

#include <stdunk.h>

#include <map>
#include <mutex>

namespace pcfake {

namespace {

// The lock guards every member except start, which is used without it: a start routine waiting at
// the gate must not keep other threads from recording or reading events.
struct State {
    std::mutex lock;
    Options options;
    std::vector<std::string> events;
    int adapters = 0;
    int miniports = 0;
    kmtest::StartGate start;
    PDRIVER_UNLOAD portClsUnload = nullptr;
};

// The object is allocated once and never deleted, so no destructor runs at process exit while
// another thread might still record.
State& S() {
    static State* s = new State;
    return *s;
}

void Record(const std::string& event) {
    std::lock_guard<std::mutex> g(S().lock);
    S().events.push_back(event);
}

// Hands out a copy, so callers can go on to Record, which takes the same non-recursive lock.
Options Current() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().options;
}

// The member pointer picks the counter: Count(&State::adapters, -1) takes one off adapters.
void Count(int State::*counter, int delta) {
    std::lock_guard<std::mutex> g(S().lock);
    S().*counter += delta;
}

// PowerDeviceD0 has the value 1, hence the subtraction: PowerDeviceD3 is 4 and gives "D3".
// PowerDeviceUnspecified is 0 and would give "D-1".
std::string PowerName(POWER_STATE state) { return "D" + std::to_string(int(state.DeviceState) - 1); }

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The driver's part of the device extension, after PortCls's.
struct Extension {
    // PortCls keeps its own context at the start of the extension, so this member must stay first,
    // and AddDevice must ask for sizeof(Extension) to have room for the pointer behind it.
    UCHAR portCls[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    PUNKNOWN adapter;  // not referenced, as adapter drivers keep it
};

Extension* Ext(PDEVICE_OBJECT fdo) { return static_cast<Extension*>(fdo->DeviceExtension); }

// A CUnknown starts with a count of zero, so whoever creates one calls AddRef before passing it
// on. With a NULL outer unknown the object answers for itself.
class CFakeAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFakeAdapter(PUNKNOWN outer) : CUnknown(outer) { Count(&State::adapters, 1); }
    ~CFakeAdapter() override {
        Record("Adapter gone");
        Count(&State::adapters, -1);
    }
    IMP_IAdapterPowerManagement;
};

// Both accepted IDs give the same interface pointer, with a reference that the caller must
// release. Any other ID clears the output and fails.
NTSTATUS CFakeAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = PVOID(PADAPTERPOWERMANAGEMENT(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

void CFakeAdapter::PowerChangeState(POWER_STATE NewState) { Record("Change " + PowerName(NewState)); }

NTSTATUS CFakeAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    // Recorded before the answer is chosen, so a refused query leaves its event too.
    Record("Query " + PowerName(NewStateQuery));
    return Current().failQueryPower ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

NTSTATUS CFakeAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    Record("Capabilities");
    // Only two fields are written and the rest stays as the caller passed it. D3Latency counts
    // units of 100 microseconds, so 3000 means 300 ms.
    PowerDeviceCaps->SurpriseRemovalOK = TRUE;
    PowerDeviceCaps->D3Latency = 3000;
    return STATUS_SUCCESS;
}

// --- miniports

KSDATARANGE AudioRange() {
    KSDATARANGE range = {};
    // The range is a bare KSDATARANGE without the audio-specific tail, so the size covers just the
    // base structure and the specifier is NONE.
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}
// The pin descriptors hold pointers to these objects instead of copies, so both need static
// lifetime.
KSDATARANGE kRange = AudioRange();
PKSDATARANGE kRanges[] = {&kRange};

PCPIN_DESCRIPTOR Pin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR pin = {};
    // A sink pin can be opened once, per filter and globally. A bridge pin stands for a fixed
    // connection and gets 0 instances, so the wave filter's three pins have 1, 1 and 0.
    pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = communication == KSPIN_COMMUNICATION_SINK ? 1 : 0;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = kRanges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}

// Render and capture streaming pins and a bridge pin; the MIDI filter only renders.
PCPIN_DESCRIPTOR kWavePins[] = {Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
                                Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK),
                                Pin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE)};
PCPIN_DESCRIPTOR kMidiPins[] = {Pin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK)};
// The 3 is the pin count and has to be kept equal to the length of kWavePins by hand;
// sizeof(PCPIN_DESCRIPTOR) is the step from one pin to the next. Nodes, connections and categories
// are empty.
PCFILTER_DESCRIPTOR kWaveFilter = {0, NULL, sizeof(PCPIN_DESCRIPTOR), 3, kWavePins, 0, 0, NULL, 0, NULL, 0, NULL};
PCFILTER_DESCRIPTOR kMidiFilter = {0, NULL, sizeof(PCPIN_DESCRIPTOR), 1, kMidiPins, 0, 0, NULL, 0, NULL, 0, NULL};

// No code here holds this lock and the State lock together, so the two need no order between them.
std::mutex& MiniportsLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

class CMiniportBase;
// The pointers carry no reference. An entry is entered by the miniport's constructor and taken out
// by its destructor.
std::map<std::u16string, CMiniportBase*>& Miniports() {
    static auto* miniports = new std::map<std::u16string, CMiniportBase*>;
    return *miniports;
}

// What both miniports share: the name, the port and adapter they keep, and
// the withdrawal through the port's IUnregisterSubdevice.
class CMiniportBase {
public:
    explicit CMiniportBase(const std::u16string& name) : name_(name) {
        Count(&State::miniports, 1);
        std::lock_guard<std::mutex> g(MiniportsLock());
        // A later miniport of the same name takes over the entry, and Uninstall then finds the
        // newer one.
        Miniports()[name] = this;
    }
    virtual ~CMiniportBase() {
        {
            // The inner scope ends the lock before the releases below, which can run the
            // destructors of other objects.
            std::lock_guard<std::mutex> g(MiniportsLock());
            // The entry goes only while it still points here. If a second miniport has taken the
            // name over, that one must remain findable.
            if (Miniports()[name_] == this) Miniports().erase(name_);
        }
        // Null when Init never succeeded or Withdraw has already given the port back.
        if (port_) port_->Release();
        if (adapter_) adapter_->Release();
        Record("Miniport gone " + Narrow(name_));
        Count(&State::miniports, -1);
    }

    // Checks both pointers before taking any reference, so a refusal leaves the members null and
    // the destructor has nothing to release. It is meant for one call per miniport, as a second
    // would overwrite references still held.
    NTSTATUS Keep(PUNKNOWN adapter, PPORT port) {
        if (!adapter || !port) return STATUS_INVALID_PARAMETER;
        adapter->AddRef();
        adapter_ = adapter;
        port->AddRef();
        port_ = port;
        return STATUS_SUCCESS;
    }

    // Port and miniport refer to each other, so withdrawing has to give up the miniport's side as
    // well. A failure keeps port_, and the call can be repeated; after a success the next call
    // returns STATUS_NOT_FOUND.
    NTSTATUS Withdraw(PDEVICE_OBJECT fdo) {
        if (!port_) return STATUS_NOT_FOUND;
        PUNREGISTERSUBDEVICE unregister = nullptr;
        NTSTATUS status = port_->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
        if (!NT_SUCCESS(status)) return status;
        status = unregister->UnregisterSubdevice(fdo, port_);
        unregister->Release();
        if (NT_SUCCESS(status)) {
            // This may be the port's last reference, and with the port goes its hold on this
            // miniport. The caller must hold a reference of its own, or the next line could write
            // to a destroyed object.
            port_->Release();
            port_ = nullptr;
        }
        return status;
    }

    // The base is no COM object, and the derived classes inherit IUnknown along more than one
    // path. Each therefore picks the path through its main interface.
    virtual PUNKNOWN Unknown() = 0;

protected:
    std::u16string name_;
    PUNKNOWN adapter_ = nullptr;
    PPORT port_ = nullptr;
};

// Unlike the MIDI miniport it also offers IPowerNotify, which is where the "Notify" events come
// from.
class CFakeMiniportWaveRT : public IMiniportWaveRT, public IPowerNotify, public CUnknown, public CMiniportBase {
public:
    DECLARE_STD_UNKNOWN();
    CFakeMiniportWaveRT(PUNKNOWN outer, const std::u16string& name) : CUnknown(outer), CMiniportBase(name) {}

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &kWaveFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVERT Port) override {
        return Keep(UnknownAdapter, Port);
    }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN,
                                      PKSDATAFORMAT) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override {
        Record("Notify " + PowerName(PowerState));
    }
    PUNKNOWN Unknown() override { return PUNKNOWN(PMINIPORTWAVERT(this)); }
};

// Each interface is a different base subobject, so the pointer is cast to that base before it
// becomes a PVOID. The shared AddRef works for either, since both begin with IUnknown's methods.
NTSTATUS CFakeMiniportWaveRT::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveRT))
        *Interface = PVOID(PMINIPORTWAVERT(this));
    else if (IsEqualGUIDAligned(InterfaceId, IID_IPowerNotify))
        *Interface = PVOID(PPOWERNOTIFY(this));
    else {
        *Interface = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

class CFakeMiniportMidi : public IMiniportMidi, public CUnknown, public CMiniportBase {
public:
    DECLARE_STD_UNKNOWN();
    CFakeMiniportMidi(PUNKNOWN outer, const std::u16string& name) : CUnknown(outer), CMiniportBase(name) {}

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = &kMidiFilter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTMIDI Port,
                                 PSERVICEGROUP* ServiceGroup) override {
        if (*ServiceGroup != NULL) return STATUS_INVALID_PARAMETER;  // the port passes it cleared
        NTSTATUS status = Keep(UnknownAdapter, Port);
        // A group is made only after Keep has succeeded, and its reference passes to the port
        // through the output.
        if (NT_SUCCESS(status) && Current().midiReturnsGroup) status = PcNewServiceGroup(ServiceGroup, NULL);
        return status;
    }
    STDMETHODIMP_(void) Service() override {}
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                                      PSERVICEGROUP*) override {
        return STATUS_NOT_SUPPORTED;
    }
    PUNKNOWN Unknown() override { return PUNKNOWN(PMINIPORTMIDI(this)); }
};

NTSTATUS CFakeMiniportMidi::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportMidi)) {
        *Interface = PVOID(PMINIPORTMIDI(this));
        PUNKNOWN(*Interface)->AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = NULL;
    return STATUS_INVALID_PARAMETER;
}

// The driver's InstallSubdevice: port, miniport, the port's Init, registration.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT fdo, PIRP irp, const std::u16string& name, bool midi, PUNKNOWN adapter,
                          PRESOURCELIST resources) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, midi ? CLSID_PortMidi : CLSID_PortWaveRT);
    if (!NT_SUCCESS(status)) return status;
    CMiniportBase* miniport;
    if (midi)
        miniport = new (NonPagedPool, 'rCcP') CFakeMiniportMidi(NULL, name);
    else
        miniport = new (NonPagedPool, 'rCcP') CFakeMiniportWaveRT(NULL, name);
    // The pool form of new returns null when memory runs out, and by then the port already exists
    // and has to be released.
    if (!miniport) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNKNOWN unknown = miniport->Unknown();
    // The new miniport's count is zero. Without this reference, the first AddRef and Release pair
    // inside Init would destroy it.
    unknown->AddRef();
    status = port->Init(fdo, irp, unknown, adapter, resources);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, name.c_str(), port);
    // Only this function's own references are dropped, on success and on failure. An installed
    // subdevice lives on through those that Init and the registration took.
    unknown->Release();
    port->Release();
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
    Record("Start " + std::to_string(resources->NumberOfEntries()));
    // One snapshot serves the whole start, so a Reset while the start is held does not change it.
    Options options = Current();
    if (options.holdStart && !S().start.Hold()) return STATUS_DEVICE_NOT_CONNECTED;
    if (options.failStart) return STATUS_DEVICE_DATA_ERROR;
    // Cleared before the new adapter exists, so a failure further down leaves null. DispatchPnp
    // then records "Surprise without adapter" and Install refuses.
    Ext(fdo)->adapter = nullptr;
    auto* adapter = new (NonPagedPool, 'rCcP') CFakeAdapter(NULL);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN unknown = PUNKNOWN(PADAPTERPOWERMANAGEMENT(adapter));
    unknown->AddRef();
    NTSTATUS status = PcRegisterAdapterPowerManagement(unknown, fdo);
    if (NT_SUCCESS(status)) {
        InstallSubdevice(fdo, irp, options.subdevice, options.midi, unknown, resources);
        Ext(fdo)->adapter = unknown;
    }
    // After a successful registration PortCls's own reference keeps the adapter alive, and with it
    // the bare pointer stored in the extension.
    unknown->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 2 is the most subdevices the device may have, enough for the one from the start routine
    // and one more from Install.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 2, sizeof(Extension));
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    // Looked at before PcDispatchIrp, so the event shows the state before PortCls handles the
    // removal. The pointer is only tested, not followed.
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
        Record(Ext(fdo)->adapter ? "Surprise with adapter" : "Surprise without adapter");
    return PcDispatchIrp(fdo, irp);
}

VOID Unload(PDRIVER_OBJECT driver) {
    Record("Unload");
    PDRIVER_UNLOAD portCls;
    {
        // The pointer is copied under the lock and called outside it, because objects destroyed
        // during PortCls's unload would need the lock to record their end.
        std::lock_guard<std::mutex> g(S().lock);
        portCls = S().portClsUnload;
    }
    if (portCls) portCls(driver);
}

}  // namespace

// The live counts are left alone, so an object that survived an earlier run still shows up in
// them.
void Reset(const Options& options) {
    S().start.Reset();
    std::lock_guard<std::mutex> g(S().lock);
    S().options = options;
    S().events.clear();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // PortCls fills the dispatch table and DriverUnload here, so both hooks must be set afterwards
    // or they would be overwritten. Its unload routine is saved for Unload to call.
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (NT_SUCCESS(status)) driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    std::lock_guard<std::mutex> g(S().lock);
    S().portClsUnload = driver->DriverUnload;
    driver->DriverUnload = Unload;
    return status;
}

std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().events;
}

void ClearEvents() {
    std::lock_guard<std::mutex> g(S().lock);
    S().events.clear();
}

int LiveAdapters() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().adapters;
}

int LiveMiniports() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().miniports;
}

// Works only after a successful start, since it needs the stored adapter. There is no start
// request at this point, so the IRP and the resource list are NULL.
NTSTATUS Install(PDEVICE_OBJECT fdo, const std::u16string& name) {
    PUNKNOWN adapter = Ext(fdo)->adapter;
    if (!adapter) return STATUS_DEVICE_NOT_READY;
    return InstallSubdevice(fdo, NULL, name, false, adapter, NULL);
}

NTSTATUS Uninstall(PDEVICE_OBJECT fdo, const std::u16string& name) {
    PUNKNOWN miniport = nullptr;
    CMiniportBase* base = nullptr;
    {
        std::lock_guard<std::mutex> g(MiniportsLock());
        auto it = Miniports().find(name);
        if (it == Miniports().end()) return STATUS_NOT_FOUND;
        base = it->second;
        miniport = base->Unknown();
        miniport->AddRef();  // held around the withdrawal, which lets the port release it
    }
    NTSTATUS status = base->Withdraw(fdo);
    // This can be the last reference, so base must not be used after it. The destructor takes the
    // miniport map's lock, which is why the scope above has to end first.
    miniport->Release();
    return status;
}

// The test's side of holdStart: wait here until the start routine stands at the gate, act, then
// let it go on with ReleaseStart. StartDevice returns STATUS_DEVICE_NOT_CONNECTED when Hold gives
// false.
bool WaitUntilStartHeld() { return S().start.WaitUntilHeld(); }

void ReleaseStart(bool fail) { S().start.Release(fail); }

}  // namespace pcfake
