// Internal state of the virtual USB bus, shared by its source files.
//
// Locking: Impl::mutex guards every port, function, pipe and request, and is
// held whenever the bus calls into a device (on the bus thread, or on the
// caller's thread in inline-completion mode). IRPs are never completed under
// it: a Scope collects them and completes them at DISPATCH_LEVEL once the
// outermost Scope lets go of the lock. Impl::queueMutex guards only the work
// queue, so IoCallDriver from a completion routine never waits for the bus.
#pragma once

#include <simkm/usbbus.h>
#include <usbbusif.h>

#include "usbfaults.h"
#include "usbview.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace simkm::usb {

struct Port;
struct Request;

// One alternate setting of an interface, found in a function's view.
struct AlternateSetting {
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

struct Function {
    Port* port = nullptr;
    unsigned index = 0;
    FunctionView view;
    std::string hardwareId;
    PDEVICE_OBJECT pdo = nullptr;
    std::atomic<LONG> references{0};  // bus interfaces handed out and not yet dereferenced
    bool configured = false;
};

struct PdoExtension {
    Function* function;
};

struct Pipe {
    Function* function;
    UCHAR interfaceNumber;
    UCHAR endpoint;
    UCHAR type;  // USB_ENDPOINT_TYPE_*
};

class BusTransfer final : public Transfer {
public:
    UCHAR Endpoint() const override { return endpoint; }
    PUCHAR Buffer() const override { return buffer; }
    ULONG Length() const override { return length; }
    bool ShortOk() const override { return shortOk; }
    void Complete(USBD_STATUS status, ULONG actualLength) override;

    Request* request = nullptr;
    UCHAR endpoint = 0;
    PUCHAR buffer = nullptr;
    ULONG length = 0;     // what the device may move
    ULONG requested = 0;  // what the URB asked for
    bool shortOk = false;
    bool atDevice = false;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG actual = 0;
};

// Where an inline-completed request leaves its result for IoCallDriver.
struct InlineResult {
    bool finished = false;
    NTSTATUS status = STATUS_PENDING;
};

struct Request {
    enum class State { Queued, AtDevice, Held, AwaitingCancel };

    Bus::Impl* bus = nullptr;
    Function* function = nullptr;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    State state = State::Queued;
    bool cancelable = false;                            // our cancel routine was installed
    bool cancelledEarly = false;                        // cancelled before the bus saw it
    bool cancelArrived = false;                         // the cancel routine ran and told the bus
    UCHAR endpoint = 0;                                 // for requests held by a Pend fault
    bool pastAbort = false;                             // held by PendPastAbort: an abort leaves it
    USBD_STATUS finalUsbdStatus = USBD_STATUS_SUCCESS;  // kept while awaiting the cancel routine
    NTSTATUS finalStatus = STATUS_SUCCESS;
    InlineResult* inlineResult = nullptr;
    std::list<Request*>::iterator where;  // in Port::atDevice or Port::held
    UrbRecord record{};
    BusTransfer transfer;
};

struct Port {
    Bus::Impl* bus = nullptr;
    PortId id = 0;
    std::shared_ptr<Device> device;
    PortOptions options;
    Speed speed = Speed::Full;
    bool connected = true;
    std::array<UCHAR, sizeof(USB_DEVICE_DESCRIPTOR)> deviceDescriptor{};
    std::vector<UCHAR> rawConfiguration;
    std::u16string serialNumber;  // as the device's string descriptor gives it, empty without one
    std::u16string product;
    std::vector<std::unique_ptr<Function>> functions;

    UCHAR configurationValue = 0;  // 0: not configured
    ULONG_PTR configurationHandle = 0;
    std::array<UCHAR, 256> alternate{};  // current alternate setting per interface
    std::map<ULONG_PTR, Pipe> pipes;     // by pipe handle
    std::array<bool, 256> halted{};      // by endpoint address

    std::list<Request*> atDevice;  // data transfers the device holds
    std::list<Request*> held;      // requests held by a Pend fault
    std::vector<FaultState> faults;
    std::deque<UrbRecord> log;

    Clock::time_point nextService{};  // in the device's time
    bool serviceNow = true;           // the device was called since its last Service
    Clock::time_point realOrigin{};   // when it was plugged; device and real time meet there

    Clock::time_point DeviceTime(Clock::time_point real) const;
    Clock::time_point RealTime(Clock::time_point device) const;
};

struct Bus::Impl {
    // usbbus.cpp: the thread, the queue and the ports.
    Impl();
    ~Impl();
    void Run();
    void RunSync(const std::function<void()>& task);
    void Wake();
    void ServiceDevices(Clock::time_point* nextDue);
    PortId PlugDevice(std::shared_ptr<Device> device, const PortOptions& options);
    void ReadDescriptors(Port* port);
    void CreateFunction(Port* port, FunctionView view);
    void CreateDeviceNode(Port* port, Function* function);
    void DeletePdo(Function* function);
    std::vector<PDEVICE_OBJECT> PortPdos(PortId id);
    void UnplugPort(Port* port);
    void DeletePortPdos(Port* port);
    Port* FindPort(PortId id) const;
    ULONG CurrentFrame(const Port* port) const;

    // usbfunction.cpp: requests as they arrive from function drivers.
    NTSTATUS Submit(Function* function, PIRP irp, PURB urb);
    NTSTATUS SubmitInline(Request* request);
    void QueueCancel(Request* request);
    void LogRejected(Function* function, PURB urb, USBD_STATUS usbdStatus, NTSTATUS status);

    // usbrequests.cpp: requests on the bus thread.
    void Process(Request* request);
    void HandleCancel(Request* request);
    void Finish(Request* request, USBD_STATUS usbdStatus, NTSTATUS status);
    void Fail(Request* request, USBD_STATUS usbdStatus);
    bool ApplyFault(Request* request, const std::optional<UrbFault>& fault, UCHAR endpoint);
    ControlResult SendControl(Port* port, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR buffer,
                              const UrbFault* fault);
    void GetDescriptor(Request* request);
    void ClassOrVendor(Request* request, UCHAR type, UCHAR recipient);
    void ControlTransfer(Request* request);
    void StandardRequest(Request* request, const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    void FinishControl(Request* request, const ControlResult& result, ULONG requested, bool shortOk);
    void AppendLog(Port* port, const UrbRecord& record);

    // usbconfig.cpp: configurations and alternate settings.
    void SelectConfiguration(Request* request);
    void SelectInterface(Request* request);
    void Unconfigure(Request* request);
    void FillInterface(Port* port, Function* function, PUSBD_INTERFACE_INFORMATION info,
                       const AlternateSetting& setting);
    void ClosePipes(Port* port, Function* function, int interfaceNumber);

    // usbpipe.cpp: pipes and data transfers.
    void BulkOrInterrupt(Request* request);
    void PipeRequest(Request* request);
    void AbortEndpoint(Port* port, UCHAR endpoint);
    void FinishTransfer(Request* request, USBD_STATUS usbdStatus, ULONG moved);
    void TransferCompleted(BusTransfer* transfer, USBD_STATUS status, ULONG actual);
    void DrainDone();
    const Pipe* FindPipe(Function* function, USBD_PIPE_HANDLE handle) const;
    ULONG_PTR NewHandle() { return nextHandle += 0x10; }

    PDRIVER_OBJECT driver = nullptr;
    const Clock::time_point start = Clock::now();
    std::atomic<bool> inlineCompletion{false};
    std::atomic<bool> strictShortTransfers{false};

    std::recursive_mutex mutex;
    int scopeDepth = 0;
    // Finished requests with the port they came from, completed when the
    // outermost scope ends.
    struct Finished {
        PIRP irp;
        const Port* port;
    };
    std::vector<Finished> toComplete;
    std::vector<BusTransfer*> done;  // completed by their device, not yet finished
    std::map<PortId, std::unique_ptr<Port>> ports;
    PortId nextPort = 1;
    ULONG_PTR nextHandle = 0x5B000;

    struct Work {
        Request* submit = nullptr;
        Request* cancel = nullptr;
        const std::function<void()>* task = nullptr;
        bool* taskDone = nullptr;
    };
    std::mutex queueMutex;
    std::condition_variable wake;
    std::condition_variable taskFinished;
    // Threads inside RunSync: the bus is not taken down under them, as a PnP
    // worker may still be on its way out of a wait the bus ended.
    unsigned syncCallers = 0;
    std::condition_variable syncCallersGone;
    std::deque<Work> queue;
    bool stopping = false;
    bool rescan = false;  // look at the devices again even without new work
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
};

// Holds the bus lock; the outermost Scope completes the IRPs finished inside it.
class Scope {
public:
    explicit Scope(Bus::Impl* bus);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Bus::Impl* bus_;
};

NTSTATUS NtStatusFromUsbd(USBD_STATUS status);
// The URB's TransferBufferLength for requests that move data, else nullptr.
PULONG MovedLength(PURB urb);
ULONG TransferFlags(PURB urb);
USHORT MinimumUrbLength(USHORT function);
// The data buffer of a URB: TransferBuffer, or the MDL's system address.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR* out);
NTSTATUS BusDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace simkm::usb
