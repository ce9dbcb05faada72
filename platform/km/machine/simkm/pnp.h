// Device nodes and device interfaces of the simulated machine. Whoever creates
// a PDO (a bus driver, a test's root device) creates its device node; the
// PnP manager and SetupAPI read them. Not for package code.
#pragma once

#include <simkm/machineonly.h>

#include <wdm.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace simkm::pnp {

struct DeviceNodeInfo {
    std::u16string instanceId;  // "USB\VID_1234&PID_5678&MI_00\7&1a2b3c4d&0&0000"
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;  // SPDRP_DEVICEDESC
    std::u16string friendlyName;
    std::u16string manufacturer;
    std::u16string service;  // the function driver's service name
    std::u16string className;
    GUID classGuid{};
    std::u16string locationInformation;
};

// Fails with STATUS_OBJECT_NAME_COLLISION for an instance ID in use and
// STATUS_INVALID_PARAMETER for an empty one.
NTSTATUS CreateDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info);
// The node goes with its PDO: its interfaces are disabled and forgotten.
// Call before IoDeleteDevice of the PDO.
void DeleteDeviceNode(PDEVICE_OBJECT pdo);
bool HasDeviceNode(PDEVICE_OBJECT pdo);
std::u16string InstanceIdOf(PDEVICE_OBJECT pdo);
// The node as it was created (and as the PnP manager has completed it); false
// when the PDO has no node.
bool NodeInfoOf(PDEVICE_OBJECT pdo, DeviceNodeInfo* info);
// The PnP manager chose the node's function driver: SPDRP_SERVICE and the
// node key's "Service" value.
NTSTATUS SetDeviceNodeService(PDEVICE_OBJECT pdo, const std::u16string& service);

struct InterfaceInfo {
    std::u16string symbolicLink;  // "\??\..."
    std::u16string userPath;      // "\\?\...", what SetupAPI reports
    std::u16string instanceId;
    std::u16string reference;  // empty when registered without one
    GUID classGuid{};
    bool enabled = false;
};

// Told of every interface that becomes enabled (arrived) or stops being
// enabled (disabled, or its node deleted), after the change and outside the
// PnP lock. One observer (the host's device-change notifications); an empty
// function removes it, as does ResetDeviceNodes.
using InterfaceObserver = std::function<void(const InterfaceInfo& info, bool arrived)>;
void SetInterfaceObserver(InterfaceObserver observer);

// Interfaces of a class (every class when classGuid is null), enabled ones
// only when presentOnly, in registration order.
std::vector<InterfaceInfo> Interfaces(const GUID* classGuid, bool presentOnly);

// SetupAPI's view of a node: a registry property (SPDRP_* code) as its
// registry type and bytes, or a device property. False when the node or the
// property is missing.
bool RegistryProperty(std::u16string_view instanceId, ULONG property, ULONG* type, std::vector<UCHAR>* data);
bool DeviceProperty(std::u16string_view instanceId, const DEVPROPKEY& key, ULONG* type, std::vector<UCHAR>* data);

// For the I/O manager: the PDO behind an enabled interface whose user path or
// symbolic link, without its reference string, starts path (case-insensitively),
// referenced, and the rest of the path after it, which is the file object's
// name ("\wave_44100" for the interface's own path). NULL when none matches.
PDEVICE_OBJECT ReferenceInterfaceDevice(std::u16string_view path, std::u16string* remainder);

// The next IoSetDevicePropertyData of the property, on any node, fails with
// the status and stores nothing.
void FailNextPropertyWrite(const DEVPROPKEY& key, NTSTATUS status);

// Forgets every node and armed failure (machine shutdown).
void ResetDeviceNodes();

}  // namespace simkm::pnp
