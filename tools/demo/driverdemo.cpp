// Demo step: the kernel driver on the machine. Plug and Play finds the
// functions of two plugged units and loads vrqtr5audio for them; each function
// starts with exactly one filter, a WaveRT filter named after the stored rate
// or the MIDI filter; a rate change replaces the WaveRT filter.
#include "driverdemo.h"

#include "adaptercommon.h"
#include "audiodriverservice.h"
#include "driverentry.h"

#include <ksmedia.h>
#include <simkm/devices.h>
#include <simkm/pnp.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <cstdio>
#include <string>
#include <vector>

namespace demo {
namespace {

// Copies one char per UTF-16 unit, which keeps the text intact only for ASCII, such as the name
// wave_44100.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

const char* CategoryName(const GUID& category) {
    if (category == KSCATEGORY_AUDIO) return "audio";
    if (category == KSCATEGORY_REALTIME) return "realtime";
    if (category == KSCATEGORY_RENDER) return "render";
    if (category == KSCATEGORY_CAPTURE) return "capture";
    return "other";
}

// The function's present interfaces, printed; answers their reference strings.
std::vector<std::u16string> PrintInterfaces(PDEVICE_OBJECT pdo) {
    // The interface list covers the whole machine, so the entries are matched to this function by
    // instance id.
    std::u16string instance = simkm::pnp::InstanceIdOf(pdo);
    std::vector<std::u16string> names;
    for (const auto& i : simkm::pnp::Interfaces(nullptr, true)) {
        if (i.instanceId != instance) continue;
        std::printf("      %-8s %s\n", CategoryName(i.classGuid), Narrow(i.userPath).c_str());
        bool known = false;
        // A filter can be published under several categories with the same reference string.
        // Keeping each string once makes the size of names the number of subdevices: wave_44100
        // under audio, render and capture prints three lines but counts as one.
        for (const auto& name : names) known = known || name == i.reference;
        if (!known) names.push_back(i.reference);
    }
    return names;
}

// Passes only if the function is started and has exactly one subdevice, with the expected name; a
// filter left over from an earlier rate would make it two and fail.
bool PrintFunction(PDEVICE_OBJECT pdo, const std::u16string& expected) {
    simkm::devices::DeviceStatus status;
    if (!simkm::devices::FindDevice(pdo, &status)) return false;
    std::printf("    %s: %s\n", Narrow(status.instanceId).c_str(), simkm::devices::DeviceStateName(status.state));
    std::vector<std::u16string> names = PrintInterfaces(pdo);
    const bool ok = status.state == simkm::devices::DeviceState::Started && names.size() == 1 && names[0] == expected;
    if (!ok) std::printf("    expected the one subdevice %s\n", Narrow(expected).c_str());
    return ok;
}

// Finds the driver's adapter through the device object on top of the function's stack. Getting the
// pdo itself back means that no driver is attached. The reference is dropped at once, so the
// result is for use while the unit stays plugged in.
CAdapterCommon* AdapterOf(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(fdo);
    if (fdo == pdo) return nullptr;
    PADAPTERCOMMON adapter = static_cast<DeviceExtension*>(fdo->DeviceExtension)->Adapter;
    return adapter != nullptr ? static_cast<CAdapterCommon*>(adapter) : nullptr;
}

}  // namespace

bool RunDriverDemo(simkm::usb::Bus& bus) {
    std::printf("The kernel driver through Plug and Play\n");
    // Any failure ends the demo here, including a service that is already registered, so this step
    // has to run before the streaming demo, which accepts that case.
    if (!NT_SUCCESS(qtr5tools::RegisterAudioDriver())) {
        std::printf("  the driver service could not be registered\n");
        return false;
    }
    qtr5sim::UnitConfig super;
    super.serial = qtr5sim::UnitSerial(6);
    qtr5sim::UnitConfig high;
    high.speed = simkm::usb::Speed::High;
    high.serial = qtr5sim::UnitSerial(7);
    std::vector<simkm::usb::PortId> ports = {bus.Plug(qtr5sim::MakeUnit(super)), bus.Plug(qtr5sim::MakeUnit(high))};
    // Plug and Play loads the driver and starts the functions in the background; the states and
    // interfaces are read once that work has settled.
    simkm::devices::WaitForIdle();
    std::printf("  %s loaded %u time(s); the functions and their device interfaces:\n", qtr5tools::kAudioDriverService,
                simkm::devices::DriverLoadCount(qtr5tools::kAudioDriverService));

    bool ok = true;
    for (simkm::usb::PortId port : ports) {
        std::vector<simkm::usb::FunctionInfo> functions = bus.Functions(port);
        ok = functions.size() == 2 && ok;
        for (size_t f = 0; f < functions.size(); f++) {
            // Function 0 is the audio function, expected at 44100 Hz, and function 1 the MIDI
            // function.
            ok = PrintFunction(functions[f].pdo, f == 0 ? u"wave_44100" : u"Midi") && ok;
        }
    }

    PDEVICE_OBJECT audio = bus.Functions(ports[0]).at(0).pdo;
    CAdapterCommon* adapter = AdapterOf(audio);
    NTSTATUS status = adapter != nullptr ? adapter->SetSampleRate(96000, FALSE) : STATUS_DEVICE_NOT_READY;
    std::printf("  the first unit's rate from 44100 to 96000 Hz: 0x%08X\n", static_cast<unsigned>(status));
    // The interfaces are looked at again only if the rate change succeeded. The check then needs
    // wave_96000 alone, which proves that wave_44100 is gone.
    ok = NT_SUCCESS(status) && PrintFunction(audio, u"wave_96000") && ok;

    for (simkm::usb::PortId port : ports) bus.DeletePdos(port);
    simkm::devices::WaitForIdle();
    // The driver can unload only after its last device is gone, hence both units are removed and
    // the machine is idle before this is asked.
    const bool unloaded = !simkm::devices::DriverLoaded(qtr5tools::kAudioDriverService);
    std::printf("  units unplugged; driver %s\n", unloaded ? "unloaded, nothing left in its pool" : "still loaded");
    return ok && unloaded;
}

}  // namespace demo
