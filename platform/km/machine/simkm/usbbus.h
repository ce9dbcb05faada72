// The virtual USB bus: the host-controller side of the simulated USB stack.
//
// Devices (sim/) implement simkm::usb::Device. The bus enumerates a plugged
// device, splits a composite device into one function PDO per interface
// association (as the composite driver does), and answers the URBs that function
// drivers send to those PDOs with IOCTL_INTERNAL_USB_SUBMIT_URB. Every request
// is queued and completed on the bus's own thread at DISPATCH_LEVEL, never inside
// the submitting call (unless inline completion is chosen for a test).
#pragma once

#include <simkm/machineonly.h>

#include <usbdi.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace simkm::usb {

using Clock = std::chrono::steady_clock;

enum class Speed { Low, Full, High, Super };

// One data transfer on a bulk or interrupt endpoint. The bus owns it until the
// device calls Complete, exactly once, from inside a call the bus made to it.
class Transfer {
public:
    virtual UCHAR Endpoint() const = 0;  // bEndpointAddress, bit 7 set for IN
    virtual PUCHAR Buffer() const = 0;
    virtual ULONG Length() const = 0;
    virtual bool ShortOk() const = 0;  // USBD_SHORT_TRANSFER_OK was given
    virtual void Complete(USBD_STATUS status, ULONG actualLength) = 0;

protected:
    ~Transfer() = default;
};

struct ControlResult {
    USBD_STATUS status;  // USBD_STATUS_STALL_PID for a refused request
    ULONG actual;        // bytes moved in the data stage
};

// A device on the bus. Every call is made on the bus thread, so a device needs a
// lock only for state that tests change from their own threads.
class Device {
public:
    virtual ~Device() = default;
    virtual Speed ConnectedSpeed() const = 0;
    // A request on the default pipe: standard (GET_DESCRIPTOR, SET_CONFIGURATION,
    // SET_INTERFACE, CLEAR_FEATURE, ...), class or vendor. For a device-to-host
    // request data has room for setup.wLength bytes; for host-to-device it holds them.
    virtual ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) = 0;
    // Queues a data transfer; the device completes it now or on a later Service call.
    virtual void Submit(Transfer* transfer) = 0;
    // Removes a queued transfer without completing it (the bus completes it as
    // cancelled); false when the device does not hold it.
    virtual bool Cancel(Transfer* transfer) = 0;
    // Completes every queued transfer of the endpoint with USBD_STATUS_CANCELED.
    virtual void Abort(UCHAR endpoint) = 0;
    // Lets the device's time advance to now; answers when it wants the next call.
    virtual Clock::time_point Service(Clock::time_point now) = 0;
    // The device was unplugged: it forgets its queued transfers without
    // completing them (the bus completes them with USBD_STATUS_DEVICE_GONE).
    virtual void Disconnect() = 0;
};

using PortId = unsigned;

struct PortOptions {
    // What the bus interface's IsDeviceHighSpeed answers; by default TRUE for a
    // device connected at high or super speed.
    int reportsHighSpeed = -1;
    // The device's time runs at this fraction of real time: a slower device
    // gives the machine's threads more real time per frame of audio.
    double timeScale = 1.0;
    // A failure status: the function PDOs answer the query for the
    // USB bus interface with this status and hand out no interface.
    NTSTATUS busInterfaceStatus = STATUS_SUCCESS;
};

// One logged URB as the bus saw it, with the setup packet it put on the wire.
struct UrbRecord {
    unsigned function;  // index of the function PDO that received it
    USHORT urbFunction;
    USHORT urbLength;  // Hdr.Length
    ULONG transferFlags;
    USB_DEFAULT_PIPE_SETUP_PACKET setup;  // for requests on the default pipe
    UCHAR endpoint;                       // for pipe requests and data transfers
    ULONG requestedLength;
    ULONG actualLength;
    USBD_STATUS usbdStatus;
    NTSTATUS status;
};

// A fault applied by the bus to matching URBs of one port, after `skip`
// matching requests have passed, for `count` of them (0: every later one).
struct UrbFault {
    enum class Action {
        Fail,         // complete with usbdStatus and status, nothing moved
        Truncate,     // move at most `length` bytes and report that many
        ReplaceData,  // answer with `data` (cut to the requested length)
        Pend,         // hold the request until its pipe is aborted or it is cancelled
        // hold a data transfer past the abort of its pipe, until it is
        // cancelled or the faults are cleared (it then ends cancelled): a host
        // controller slow to give an aborted transfer back
        PendPastAbort,
    };
    int urbFunction = -1;     // -1: any
    int descriptorType = -1;  // GET_DESCRIPTOR_FROM_DEVICE only; -1: any
    int descriptorIndex = -1;
    int endpoint = -1;  // data transfers and pipe requests; -1: any
    unsigned skip = 0;
    unsigned count = 1;
    Action action = Action::Fail;
    USBD_STATUS usbdStatus = USBD_STATUS_STALL_PID;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG length = 0;
    std::vector<UCHAR> data;
};

struct FunctionInfo {
    PDEVICE_OBJECT pdo;
    UCHAR firstInterface;
    UCHAR interfaceCount;
    UCHAR functionClass;          // class of the first interface
    std::string hardwareId;       // "USB\VID_xxxx&PID_xxxx&MI_nn" (no "&MI_nn" for a whole-device function)
    LONG busInterfaceReferences;  // bus interfaces handed out and not yet dereferenced
};

class Bus {
public:
    Bus();   // needs a booted machine; creates the bus driver and its thread
    ~Bus();  // unplugs every device, stops the thread, deletes the bus driver
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Enumerates the device (device and configuration descriptors) and creates its
    // function PDOs. A device without interface associations is one function.
    PortId Plug(std::shared_ptr<Device> device, const PortOptions& options = {});
    // Surprise removal: queued and later requests fail with USBD_STATUS_DEVICE_GONE
    // (STATUS_NO_SUCH_DEVICE). The PDOs stay until DeletePdos, as Windows keeps them
    // until the function drivers have handled the removal.
    void Unplug(PortId port);
    void DeletePdos(PortId port);

    std::vector<FunctionInfo> Functions(PortId port) const;
    std::vector<PortId> Ports() const;

    void InjectFault(PortId port, const UrbFault& fault);
    // Also ends the transfers a PendPastAbort fault holds.
    void ClearFaults(PortId port);
    std::vector<UrbRecord> UrbLog(PortId port) const;
    void ClearUrbLog(PortId port);

    // Completes requests inside IoCallDriver on the caller's thread (raised to
    // DISPATCH_LEVEL) instead of on the bus thread.
    void SetInlineCompletion(bool inlineCompletion);
    // Fails a short control-IN answer unless the URB allows short transfers,
    // instead of completing it with the shorter length.
    void SetStrictShortTransfers(bool strict);

    // Runs fn on the bus thread and waits for it (for tests that change a
    // device's state in step with the bus).
    void RunOnBusThread(void (*fn)(PVOID), PVOID context);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace simkm::usb
