// Device nodes (one per PDO), their device interfaces with reference strings,
// and device properties, persistent ones kept in the node's registry key.
#include <simkm/pnp.h>
#include <simkm/casefold.h>
#include <simkm/registry.h>

#include "kernel_private.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace simkm::pnp {

namespace {

// One registered interface. foldedLink is computed once from info.symbolicLink at registration, so
// the two must change together.
struct Interface {
    InterfaceInfo info;
    std::u16string foldedLink;  // for lookups
};

using PropertyKeyBytes = std::tuple<uint64_t, uint64_t, ULONG>;

// The PDO and the instance ID each identify a node. The properties map holds type and bytes of
// values set since the node was created, persistent or not; values stored earlier are found only
// in the registry.
struct Node {
    PDEVICE_OBJECT pdo;
    DeviceNodeInfo info;
    std::vector<std::shared_ptr<Interface>> interfaces;
    std::map<PropertyKeyBytes, std::pair<ULONG, std::vector<UCHAR>>> properties;
};

// This lock guards the list, the contents of its nodes and the armed faults. Registry calls and
// observer callbacks are made after it is released.
struct Nodes {
    std::mutex lock;
    std::vector<std::shared_ptr<Node>> all;            // creation order
    std::map<PropertyKeyBytes, NTSTATUS> writeFaults;  // armed by FailNextPropertyWrite
};

// Allocated once and not destroyed, so it remains usable while the process exits.
Nodes& N() {
    static Nodes* n = new Nodes;
    return *n;
}

std::u16string Folded(std::u16string_view s) { return FoldCase(s); }

std::u16string GuidText(const GUID& g) {
    char buf[40];
    snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // The text is always 38 characters: 32 hex digits, four hyphens and two braces. The terminator
    // is left out.
    return std::u16string(buf, buf + 38);
}

// The caller must hold the node lock, as for the lookup by ID below.
std::shared_ptr<Node> NodeOfLocked(PDEVICE_OBJECT pdo) {
    for (auto& n : N().all)
        if (n->pdo == pdo) return n;
    return nullptr;
}

// Instance IDs are compared without regard to case, so two IDs differing only in case name the
// same node.
std::shared_ptr<Node> NodeByIdLocked(std::u16string_view id) {
    std::u16string f = Folded(id);
    for (auto& n : N().all)
        if (Folded(n->info.instanceId) == f) return n;
    return nullptr;
}

// Splits the GUID into two integers, giving a tuple that std::map can order. The order itself has
// no meaning; only equality matters.
PropertyKeyBytes KeyBytes(const DEVPROPKEY& key) {
    uint64_t a, b;
    memcpy(&a, &key.fmtid, 8);
    memcpy(&b, reinterpret_cast<const UCHAR*>(&key.fmtid) + 8, 8);
    return {a, b, key.pid};
}

// The registry name of a property is the GUID text, a comma and the decimal pid, for example
// "{...},14".
std::u16string PropertyValueName(const DEVPROPKEY& key) {
    std::string pid = std::to_string(key.pid);
    return GuidText(key.fmtid) + u"," + std::u16string(pid.begin(), pid.end());
}

std::u16string EnumKeyPath(const std::u16string& instanceId) {
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instanceId;
}

// Each string gets its terminator and one more ends the list: "A" and "B" become five UTF-16
// units, 10 bytes. An empty list still gives one terminator, 2 bytes.
std::vector<UCHAR> MultiSz(const std::vector<std::u16string>& list) {
    std::u16string all;
    for (auto& s : list) all += s + u'\0';
    all += u'\0';
    std::vector<UCHAR> bytes(all.size() * 2);
    memcpy(bytes.data(), all.data(), bytes.size());
    return bytes;
}

// The size includes the terminator, so "ab" takes 6 bytes.
std::vector<UCHAR> Sz(const std::u16string& s) {
    std::vector<UCHAR> bytes((s.size() + 1) * 2);
    memcpy(bytes.data(), s.c_str(), bytes.size());
    return bytes;
}

}  // namespace

NTSTATUS CreateDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info) {
    if (!pdo || info.instanceId.empty() || info.instanceId.size() > 200) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> g(N().lock);
        // Both identities must be new, since the lookups return the first match and a second node
        // would be hidden behind it.
        if (NodeOfLocked(pdo) || NodeByIdLocked(info.instanceId)) return STATUS_OBJECT_NAME_COLLISION;
        auto node = std::make_shared<Node>();
        node->pdo = pdo;
        node->info = info;
        N().all.push_back(node);
        // A plain pointer to a node the list owns. DeleteDeviceNode resets it when the node goes.
        simkm::kernel::PnpNode(pdo) = node.get();
    }
    // The node's key, as the PnP manager keeps it.
    registry::KeyRef key;
    registry::CreateKey(nullptr, EnumKeyPath(info.instanceId), false, &key, nullptr);
    if (key) {
        // Both temporaries last until SetValue returns, which keeps the data pointer valid. The
        // results of these registry writes do not affect the outcome: the node already exists.
        registry::SetValue(key, u"HardwareID", REG_MULTI_SZ, MultiSz(info.hardwareIds).data(),
                           MultiSz(info.hardwareIds).size());
        registry::SetValue(key, u"DeviceDesc", REG_SZ, Sz(info.description).data(), Sz(info.description).size());
    }
    return STATUS_SUCCESS;
}

// The observer has a lock of its own, so replacing it does not involve the node lock.
std::mutex& ObserverLock() {
    static std::mutex m;
    return m;
}
// Access the returned object only with ObserverLock held.
InterfaceObserver& Observer() {
    static InterfaceObserver* o = new InterfaceObserver;
    return *o;
}

// Passing nullptr removes the observer. A notification that has already copied the old one can
// still call it after this returns.
void SetInterfaceObserver(InterfaceObserver observer) {
    std::lock_guard<std::mutex> g(ObserverLock());
    Observer() = std::move(observer);
}

// Call this without the node lock. The observer is copied under its lock and called outside it, so
// the callback can use the functions here, even SetInterfaceObserver, without deadlocking on these
// mutexes.
void TellObserver(const std::vector<InterfaceInfo>& changed, bool arrived) {
    if (changed.empty()) return;
    InterfaceObserver observer;
    {
        std::lock_guard<std::mutex> g(ObserverLock());
        observer = Observer();
    }
    if (observer)
        for (auto& info : changed) observer(info, arrived);
}

// Enabled interfaces are copied before the node is erased, then reported as departed once the lock
// is free. Disabled ones go without a notice. The node's registry key is not removed here.
void DeleteDeviceNode(PDEVICE_OBJECT pdo) {
    std::vector<InterfaceInfo> gone;
    {
        std::lock_guard<std::mutex> g(N().lock);
        auto& v = N().all;
        for (auto& n : v)
            if (n->pdo == pdo)
                for (auto& i : n->interfaces)
                    if (i->info.enabled) gone.push_back(i->info);
        v.erase(std::remove_if(v.begin(), v.end(), [&](const std::shared_ptr<Node>& n) { return n->pdo == pdo; }),
                v.end());
        // The node pointer is reached through the device object's extension, so it is cleared only
        // while that extension exists.
        if (pdo && pdo->DeviceObjectExtension) simkm::kernel::PnpNode(pdo) = nullptr;
    }
    TellObserver(gone, false);
}

bool HasDeviceNode(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> g(N().lock);
    return NodeOfLocked(pdo) != nullptr;
}

// An empty result means there is no node. It cannot be mistaken for a real ID, because
// CreateDeviceNode refuses empty ones.
std::u16string InstanceIdOf(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> g(N().lock);
    auto n = NodeOfLocked(pdo);
    return n ? n->info.instanceId : std::u16string();
}

bool NodeInfoOf(PDEVICE_OBJECT pdo, DeviceNodeInfo* info) {
    std::lock_guard<std::mutex> g(N().lock);
    auto n = NodeOfLocked(pdo);
    if (!n) return false;
    *info = n->info;
    return true;
}

// The node is updated first and the registry second, so a registry error is returned with the new
// service name already visible in the node.
NTSTATUS SetDeviceNodeService(PDEVICE_OBJECT pdo, const std::u16string& service) {
    std::u16string id;
    {
        std::lock_guard<std::mutex> g(N().lock);
        auto n = NodeOfLocked(pdo);
        if (!n) return STATUS_INVALID_DEVICE_REQUEST;
        n->info.service = service;
        id = n->info.instanceId;
    }
    registry::KeyRef key;
    NTSTATUS st = registry::CreateKey(nullptr, EnumKeyPath(id), false, &key, nullptr);
    if (!NT_SUCCESS(st)) return st;
    return registry::SetValue(key, u"Service", REG_SZ, Sz(service).data(), Sz(service).size());
}

// A null classGuid selects every class. The result is a snapshot, ordered by node creation and
// then by registration within each node.
std::vector<InterfaceInfo> Interfaces(const GUID* classGuid, bool presentOnly) {
    std::lock_guard<std::mutex> g(N().lock);
    std::vector<InterfaceInfo> out;
    for (auto& n : N().all)
        for (auto& i : n->interfaces) {
            if (classGuid && !IsEqualGUID(*classGuid, i->info.classGuid)) continue;
            if (presentOnly && !i->info.enabled) continue;
            out.push_back(i->info);
        }
    return out;
}

bool RegistryProperty(std::u16string_view instanceId, ULONG property, ULONG* type, std::vector<UCHAR>* data) {
    std::lock_guard<std::mutex> g(N().lock);
    auto n = NodeByIdLocked(instanceId);
    if (!n) return false;
    const DeviceNodeInfo& d = n->info;
    // An empty string counts as an absent property, and then neither output is written.
    auto sz = [&](const std::u16string& s) {
        if (s.empty()) return false;
        *type = REG_SZ;
        *data = Sz(s);
        return true;
    };
    switch (property) {
    case 0x00:  // SPDRP_DEVICEDESC
        return sz(d.description);
    case 0x01:  // SPDRP_HARDWAREID
    case 0x02:  // SPDRP_COMPATIBLEIDS
    {
        const auto& list = property == 1 ? d.hardwareIds : d.compatibleIds;
        if (list.empty()) return false;
        *type = REG_MULTI_SZ;
        *data = MultiSz(list);
        return true;
    }
    case 0x04:  // SPDRP_SERVICE
        return sz(d.service);
    case 0x07:  // SPDRP_CLASS
        return sz(d.className);
    case 0x08:  // SPDRP_CLASSGUID
        return sz(GuidText(d.classGuid));
    case 0x0B:  // SPDRP_MFG
        return sz(d.manufacturer);
    case 0x0C:  // SPDRP_FRIENDLYNAME
        return sz(d.friendlyName);
    case 0x0D:  // SPDRP_LOCATION_INFORMATION
        return sz(d.locationInformation);
    case 0x16: {  // SPDRP_ENUMERATOR_NAME
        size_t slash = d.instanceId.find(u'\\');
        // The enumerator is the part before the first backslash: "ROOT\MEDIA\0000" gives "ROOT".
        // Without a backslash, find returns npos and substr keeps the whole ID.
        return sz(d.instanceId.substr(0, slash));
    }
    default:
        return false;
    }
}

// Looks in the node's memory first and falls back to the registry, which is how persistent values
// from before this node was created are found.
bool DeviceProperty(std::u16string_view instanceId, const DEVPROPKEY& key, ULONG* type, std::vector<UCHAR>* data) {
    std::u16string id;
    {
        std::lock_guard<std::mutex> g(N().lock);
        auto n = NodeByIdLocked(instanceId);
        if (!n) return false;
        auto it = n->properties.find(KeyBytes(key));
        if (it != n->properties.end()) {
            *type = it->second.first;
            *data = it->second.second;
            return true;
        }
        // The node's own spelling of the ID is kept for the registry path, since the lock is
        // released before the registry is read.
        id = n->info.instanceId;
    }
    // Persistent properties live in the node's key: type, then the data.
    registry::KeyRef props;
    if (!NT_SUCCESS(registry::OpenKey(nullptr, EnumKeyPath(id) + u"\\Properties", &props))) return false;
    registry::Value v;
    // The first 4 bytes are the property type, so a shorter value is not usable. A stored value of
    // 10 bytes gives 6 bytes of data.
    if (!NT_SUCCESS(registry::QueryValue(props, PropertyValueName(key), &v)) || v.data.size() < 4) return false;
    memcpy(type, v.data.data(), 4);
    data->assign(v.data.begin() + 4, v.data.end());
    return true;
}

// Finds the enabled interface a path leads to and returns its PDO. For
// "\\?\root#x#{class}\wave\pin" the remainder is "\wave\pin", reference string included, in the
// caller's spelling.
PDEVICE_OBJECT ReferenceInterfaceDevice(std::u16string_view path, std::u16string* remainder) {
    std::u16string f = Folded(path);
    // User paths are "\\?\..." and links "\??\..."; compare what follows.
    auto body = [](const std::u16string& s) { return s.size() >= 4 ? s.substr(4) : s; };
    std::u16string want = body(f);
    std::lock_guard<std::mutex> g(N().lock);
    for (auto& n : N().all)
        for (auto& i : n->interfaces) {
            if (!i->info.enabled) continue;
            // As on Windows, the link names the device and class; a reference
            // string is the first part of the name the open passes on, so
            // "...#{class}\wave" and "...#{class}\asio" reach the same device.
            std::u16string link = body(i->foldedLink);
            // Removes the reference string and the backslash before it, so "\wave" takes off five
            // characters.
            if (!i->info.reference.empty()) link.resize(link.size() - i->info.reference.size() - 1);
            if (want.compare(0, link.size(), link) != 0) continue;
            // The match has to end at a path separator or at the end of the path, otherwise a
            // longer name that merely starts with this link would match too.
            if (want.size() > link.size() && want[link.size()] != u'\\') continue;
            *remainder = std::u16string(path.substr(4 + link.size()));
            // The reference is taken while the node lock still keeps the node in the list. The
            // caller owns it and must release it.
            ObReferenceObject(n->pdo);
            return n->pdo;
        }
    return nullptr;
}

// Removes the nodes without announcing departures and drops write faults that are still armed.
void ResetDeviceNodes() {
    SetInterfaceObserver(nullptr);
    std::lock_guard<std::mutex> g(N().lock);
    N().all.clear();
    N().writeFaults.clear();
}

// The fault hits the next write of this key on whichever node comes first. Arming the same key
// again replaces the status.
void FailNextPropertyWrite(const DEVPROPKEY& key, NTSTATUS status) {
    std::lock_guard<std::mutex> g(N().lock);
    N().writeFaults[KeyBytes(key)] = status;
}

}  // namespace simkm::pnp

using namespace simkm::pnp;

// Registering the same class and reference string again adds nothing and leaves the interface's
// state alone; the caller simply gets the link once more.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    std::u16string reference;
    // Length counts bytes, hence the division by two. A missing or empty string means no
    // reference.
    if (ReferenceString && ReferenceString->Buffer && ReferenceString->Length)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / 2);
    // In a link the backslash separates the reference string from the device and class, so the
    // reference string itself must not contain one.
    if (reference.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string link;
    {
        std::lock_guard<std::mutex> g(N().lock);
        std::shared_ptr<Node> node;
        for (auto& n : N().all)
            if (n->pdo == PhysicalDeviceObject) node = n;
        // Only a PDO with a device node can have interfaces, as on Windows.
        if (!node) return STATUS_INVALID_DEVICE_REQUEST;
        std::u16string rest = node->info.instanceId;
        // "ROOT\MEDIA\0000" becomes "ROOT#MEDIA#0000", which keeps the whole ID within a single
        // path component.
        for (auto& c : rest)
            if (c == u'\\') c = u'#';
        rest += u"#" + simkm::pnp::GuidText(*InterfaceClassGuid);
        if (!reference.empty()) rest += u"\\" + reference;
        link = u"\\??\\" + rest;
        bool known = false;
        for (auto& i : node->interfaces)
            if (i->foldedLink == simkm::pnp::Folded(link)) known = true;
        if (!known) {
            auto i = std::make_shared<simkm::pnp::Interface>();
            i->info.symbolicLink = link;
            // The user path and the link share everything after their four-character prefixes, and
            // ReferenceInterfaceDevice relies on that when it compares them.
            i->info.userPath = u"\\\\?\\" + rest;
            i->info.instanceId = node->info.instanceId;
            i->info.reference = reference;
            i->info.classGuid = *InterfaceClassGuid;
            i->foldedLink = simkm::pnp::Folded(link);
            node->interfaces.push_back(i);
        }
    }
    size_t bytes = link.size() * 2;
    // The string passes to the caller, who must free it. Two extra bytes hold the terminator,
    // counted in MaximumLength but not in Length.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + 2, 'fIoI'));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, link.c_str(), bytes + 2);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = static_cast<USHORT>(bytes);
    SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes + 2);
    return STATUS_SUCCESS;
}

// Here the whole link must match, reference string included, so "wave" and "asio" interfaces of
// one device are switched separately.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
    std::u16string f = simkm::pnp::Folded(std::u16string_view(SymbolicLinkName->Buffer, SymbolicLinkName->Length / 2));
    std::vector<InterfaceInfo> changed;
    {
        std::lock_guard<std::mutex> g(N().lock);
        for (auto& n : N().all)
            for (auto& i : n->interfaces)
                if (i->foldedLink == f && changed.empty()) {
                    // Enabling an enabled interface (or disabling a disabled one) is
                    // answered as Windows does.
                    if (Enable && i->info.enabled) return STATUS_OBJECT_NAME_EXISTS;
                    if (!Enable && !i->info.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
                    // The state changes under the lock, but the observer hears of it only after
                    // the lock is released, from the copy taken here.
                    i->info.enabled = Enable != FALSE;
                    changed.push_back(i->info);
                }
    }
    if (changed.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    simkm::pnp::TellObserver(changed, Enable != FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, ULONG Lcid, ULONG Flags,
                                 DEVPROPTYPE Type, ULONG Size, PVOID Data) {
    if (!Pdo || !PropertyKey || Lcid != LOCALE_NEUTRAL || (Size && !Data)) return STATUS_INVALID_PARAMETER;
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDevicePropertyData");
    std::u16string id;
    // Only zero size together with a null pointer erases. Zero size with a non-null pointer stores
    // an empty value.
    bool erase = Size == 0 && Data == NULL;
    {
        std::lock_guard<std::mutex> g(N().lock);
        auto n = simkm::pnp::NodeOfLocked(Pdo);
        if (!n) return STATUS_INVALID_DEVICE_REQUEST;
        auto key = simkm::pnp::KeyBytes(*PropertyKey);
        auto fault = N().writeFaults.find(key);
        // The armed fault is checked before anything changes, so the failed write leaves the old
        // value in place. It is removed as it fires, and the next write goes through.
        if (fault != N().writeFaults.end()) {
            NTSTATUS injected = fault->second;
            N().writeFaults.erase(fault);
            return injected;
        }
        if (erase) {
            n->properties.erase(key);
        } else {
            auto* p = static_cast<const UCHAR*>(Data);
            n->properties[key] = {Type, std::vector<UCHAR>(p, p + Size)};
        }
        id = n->info.instanceId;
    }
    // A non-persistent value stays in memory only. An erase goes on to the registry whatever the
    // flags say, since DeviceProperty would otherwise find the stored copy again.
    if (!(Flags & PLUGPLAY_PROPERTY_PERSISTENT) && !erase) return STATUS_SUCCESS;
    simkm::registry::KeyRef props;
    NTSTATUS st =
        simkm::registry::CreateKey(nullptr, simkm::pnp::EnumKeyPath(id) + u"\\Properties", false, &props, nullptr);
    if (!NT_SUCCESS(st)) return st;
    std::u16string name = simkm::pnp::PropertyValueName(*PropertyKey);
    if (erase) {
        // The result is ignored because the property may have been held only in memory, with no
        // registry value to delete.
        simkm::registry::DeleteValue(props, name);
        return STATUS_SUCCESS;
    }
    // The layout must match what DeviceProperty reads: 4 bytes of type, then the data, so 6 bytes
    // of data are stored as 10.
    std::vector<UCHAR> stored(4 + Size);
    memcpy(stored.data(), &Type, 4);
    if (Size) memcpy(stored.data() + 4, Data, Size);
    return simkm::registry::SetValue(props, name, REG_BINARY, stored.data(), stored.size());
}

NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, ULONG Lcid, ULONG Flags, ULONG Size,
                                 PVOID Data, PULONG RequiredSize, PDEVPROPTYPE Type) {
    UNREFERENCED_PARAMETER(Flags);
    if (!Pdo || !PropertyKey || !RequiredSize || !Type || Lcid != LOCALE_NEUTRAL) return STATUS_INVALID_PARAMETER;
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDevicePropertyData");
    std::u16string id = simkm::pnp::InstanceIdOf(Pdo);
    if (id.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG type = 0;
    std::vector<UCHAR> data;
    if (!simkm::pnp::DeviceProperty(id, *PropertyKey, &type, &data)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *Type = type;
    *RequiredSize = static_cast<ULONG>(data.size());
    // Type and required size are already set, so a caller can pass size 0 to learn both and then
    // call again with a large enough buffer.
    if (Size < data.size()) return STATUS_BUFFER_TOO_SMALL;
    if (!data.empty()) memcpy(Data, data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    // The unsigned cast makes a negative enum value very large, so one comparison rejects both
    // ends of the range.
    if (ULONG(DeviceProperty) > ULONG(DevicePropertyContainerID)) return STATUS_INVALID_PARAMETER_2;
    simkm::kernel::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    DeviceNodeInfo d;
    if (!DeviceObject || !NodeInfoOf(DeviceObject, &d)) return STATUS_INVALID_DEVICE_REQUEST;
    std::vector<UCHAR> data;
    // An empty string leaves data empty, and the check after the switch turns that into
    // STATUS_OBJECT_NAME_NOT_FOUND.
    auto sz = [&](const std::u16string& s) {
        if (!s.empty()) data = Sz(s);
    };
    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
        sz(d.description);
        break;
    case DevicePropertyHardwareID:
        if (!d.hardwareIds.empty()) data = MultiSz(d.hardwareIds);
        break;
    case DevicePropertyCompatibleIDs:
        if (!d.compatibleIds.empty()) data = MultiSz(d.compatibleIds);
        break;
    case DevicePropertyClassName:
        sz(d.className);
        break;
    case DevicePropertyClassGuid:
        if (!IsEqualGUID(d.classGuid, GUID{})) sz(GuidText(d.classGuid));
        break;
    case DevicePropertyDriverKeyName:
        // A driver key name exists only once a service has been set for the node.
        if (!d.service.empty()) sz(d.instanceId + u"\\Driver");
        break;
    case DevicePropertyManufacturer:
        sz(d.manufacturer);
        break;
    case DevicePropertyFriendlyName:
        sz(d.friendlyName);
        break;
    case DevicePropertyLocationInformation:
        sz(d.locationInformation);
        break;
    case DevicePropertyEnumeratorName:
        sz(d.instanceId.substr(0, d.instanceId.find(u'\\')));
        break;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
    if (data.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *ResultLength = static_cast<ULONG>(data.size());
    // The length is tested before the pointer, so a null buffer with length 0 gets the needed size
    // and STATUS_BUFFER_TOO_SMALL rather than a parameter error.
    if (BufferLength < data.size()) return STATUS_BUFFER_TOO_SMALL;
    if (!PropertyBuffer) return STATUS_INVALID_PARAMETER;
    memcpy(PropertyBuffer, data.data(), data.size());
    return STATUS_SUCCESS;
}
