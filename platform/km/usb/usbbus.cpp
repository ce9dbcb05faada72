// The bus: its driver object, its thread and its ports.
#include "usbinternal.h"

#include <simkm/devices.h>
#include <simkm/machine.h>
#include <simkm/pnp.h>
#include <simkm/verifier.h>

#include <algorithm>
#include <cstdio>
#include <future>

namespace simkm::usb {

// ---------------------------------------------------------------------------
// Scope
// ---------------------------------------------------------------------------

Scope::Scope(Bus::Impl* bus) : bus_(bus) {
    // The mutex is recursive, so one thread may open a Scope inside another. The depth is counted
    // under the mutex, so it counts the nested scopes of the one thread that holds it.
    bus_->mutex.lock();
    ++bus_->scopeDepth;
}

namespace {

// The requests of several ports finished in one pass, taken in turn from
// each port (each port's own order kept): units of one clock complete their
// transfers at the same moments, so after a late pass none of them is seen
// a whole burst ahead of another.
std::vector<PIRP> InTurnByPort(const std::vector<Bus::Impl::Finished>& finished) {
    // With finished requests A1 A2 A3 B1 from ports A and B, the result is A1 B1 A2 A3: turn 0
    // takes A1 and B1, turn 1 takes A2, turn 2 takes A3.
    if (finished.empty()) return {};
    std::vector<const Port*> ports;
    std::vector<std::vector<PIRP>> byPort;
    for (const Bus::Impl::Finished& entry : finished) {
        // Ports are numbered by first appearance in the finished list, so that list decides which
        // port leads each turn.
        size_t index = std::find(ports.begin(), ports.end(), entry.port) - ports.begin();
        if (index == ports.size()) {
            ports.push_back(entry.port);
            byPort.emplace_back();
        }
        byPort[index].push_back(entry.irp);
    }
    std::vector<PIRP> order;
    order.reserve(finished.size());
    // Each turn takes at least one request until all are placed, so the loop ends when order
    // reaches the size of finished.
    for (size_t turn = 0; order.size() < finished.size(); ++turn) {
        for (const std::vector<PIRP>& irps : byPort)
            if (turn < irps.size()) order.push_back(irps[turn]);
    }
    return order;
}

}  // namespace

Scope::~Scope() {
    std::vector<Bus::Impl::Finished> finished;
    // Only the outermost scope takes the finished requests. An inner one leaves them in toComplete
    // and completes nothing, because the mutex is still held after its own unlock.
    if (--bus_->scopeDepth == 0) finished.swap(bus_->toComplete);
    // The lock is released before any completion, since IoCompleteRequest runs completion routines
    // of the drivers above, and these may send new requests or take locks of their own. The local
    // list keeps the requests out of reach of other threads meanwhile.
    bus_->mutex.unlock();
    for (PIRP irp : InTurnByPort(finished)) {
        // Completion routines run at DISPATCH_LEVEL here, as they may under a real host
        // controller, so driver code that would wait or touch paged memory in them shows up.
        KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    }
}

// ---------------------------------------------------------------------------
// Thread and work queue
// ---------------------------------------------------------------------------

Bus::Impl::Impl() {
    if (!simkm::IsBooted()) verifier::Stop(verifier::KernelNotBooted, "the USB bus needs a booted machine");
    NTSTATUS status = simkm::LoadDriver("qtr5usb", BusDriverEntry, &driver);
    if (!NT_SUCCESS(status))
        verifier::Stop(verifier::AssertionFailed, "qtr5usb did not load: 0x%08X", (unsigned)status);
    // The thread starts last, because Run uses the queue, the ports and the machine state as soon
    // as it begins.
    thread = std::thread([this] { Run(); });
}

// Teardown alternates between the bus thread and this one. Ports are unplugged on the bus thread,
// the wait for the PnP removals happens here, and the PDOs that remain are deleted on the bus
// thread again. The wait can't move into a task: a removal ends in DeletePdo through RunSync,
// which needs the bus thread free to serve it.
Bus::Impl::~Impl() {
    // The PnP manager removes the devices it started before their PDOs go.
    std::vector<PortId> ids;
    RunSync([this, &ids] {
        for (auto& [id, port] : ports) {
            // UnplugPort leaves the port in the map, so the loop's iterator stays valid.
            UnplugPort(port.get());
            ids.push_back(id);
        }
    });
    for (PortId id : ids)
        for (PDEVICE_OBJECT pdo : PortPdos(id)) devices::WaitUntilDeleted(pdo);
    // Catches PDOs that no removal callback has deleted, for example one whose device node could
    // not be created. DeletePdo skips those already gone.
    RunSync([this] {
        for (auto& [id, port] : ports) DeletePortPdos(port.get());
    });
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        // A RunSync caller still uses queueMutex and the condition variables after its task is
        // done. Waiting for the count to reach zero, and setting stopping under the same lock,
        // keeps these members alive until the last caller has left.
        syncCallersGone.wait(lock, [this] { return syncCallers == 0; });
        stopping = true;
    }
    wake.notify_all();
    thread.join();
    // Comes after the join, so no pass of the bus thread can still use the driver object.
    simkm::UnloadDriver(driver);
}

void Bus::Impl::Wake() {
    {
        // The flag changes under queueMutex, so Run can't test it, miss the change and then sleep
        // through the notification.
        std::lock_guard<std::mutex> lock(queueMutex);
        rescan = true;
    }
    wake.notify_one();
}

// Each pass takes the queued work, runs it inside one Scope, serves the devices that are due and
// then sleeps until new work arrives or the earliest device is due.
void Bus::Impl::Run() {
    threadId = std::this_thread::get_id();
    simkm::RaiseMachineThread();
    // The largest time point stands for "no device is due"; the loop then waits without a timeout.
    Clock::time_point nextDue = Clock::time_point::max();
    std::unique_lock<std::mutex> lock(queueMutex);
    auto hasWork = [this] { return !queue.empty() || rescan || stopping; };
    for (;;) {
        if (nextDue == Clock::time_point::max())
            wake.wait(lock, hasWork);
        else
            wake.wait_until(lock, nextDue, hasWork);
        // Leaves only with an empty queue, so work queued before the stop still runs.
        if (stopping && queue.empty()) break;
        // Cleared before the devices are served, so a Wake during the pass sets it again and
        // causes one more pass.
        rescan = false;
        std::deque<Work> batch;
        // The batch is moved out so that queueMutex is free while it runs. Other threads can queue
        // work meanwhile, and it waits for the next pass.
        batch.swap(queue);
        lock.unlock();
        std::vector<bool*> finishedTasks;
        {
            // This scope closes before the task flags are set below, so requests finished by a
            // task have been completed by the time its RunSync caller returns.
            Scope scope(this);
            for (const Work& work : batch) {
                if (work.submit != nullptr) Process(work.submit);
                if (work.cancel != nullptr) HandleCancel(work.cancel);
                if (work.task != nullptr) {
                    (*work.task)();
                    finishedTasks.push_back(work.taskDone);
                }
            }
            // Runs on every pass, also after a plain timeout, and sets the time of the next
            // wake-up.
            ServiceDevices(&nextDue);
        }
        lock.lock();
        if (!finishedTasks.empty()) {
            // Each flag is a local variable of a waiting RunSync call. It is written under
            // queueMutex, so the caller can't see it set and return before this loop lets go of
            // the lock.
            for (bool* taskDone : finishedTasks) *taskDone = true;
            taskFinished.notify_all();
        }
    }
}

// Runs the task on the bus thread and returns when it is done. Tasks may therefore capture the
// caller's locals by reference. A caller on another thread must not hold the bus mutex, since Run
// needs it before it can reach the task.
void Bus::Impl::RunSync(const std::function<void()>& task) {
    // Already on the bus thread, waiting for the queue would wait for itself, so the task runs
    // directly. Its scope may be nested, in which case finished requests are completed when the
    // outer scope closes.
    if (std::this_thread::get_id() == threadId) {
        Scope scope(this);
        task();
        return;
    }
    bool taskDone = false;
    std::unique_lock<std::mutex> lock(queueMutex);
    ++syncCallers;
    // The pointers to task and taskDone stay good because this frame blocks until Run has set the
    // flag.
    queue.push_back(Work{nullptr, nullptr, &task, &taskDone});
    wake.notify_one();
    taskFinished.wait(lock, [&] { return taskDone; });
    // The last caller out wakes the destructor, which may be waiting in ~Impl.
    if (--syncCallers == 0) syncCallersGone.notify_all();
}

void Bus::Impl::ServiceDevices(Clock::time_point* nextDue) {
    *nextDue = Clock::time_point::max();
    DrainDone();  // completions a device made from a thread of its own
    for (auto& [id, port] : ports) {
        if (!port->connected) continue;
        // nextService is kept in device time, so the clock is converted before the comparison.
        Clock::time_point now = port->DeviceTime(Clock::now());
        if (port->serviceNow || port->nextService <= now) {
            // Cleared before Service, so a request for service made during the call is kept for
            // the next pass.
            port->serviceNow = false;
            std::shared_ptr<Device> device = port->device;  // the device may unplug itself
            port->nextService = device->Service(now);
            // Completions the device made during Service are handled now, before the next port has
            // its turn.
            DrainDone();
        }
        // The port is tested again because Service may have led to its unplugging. The due time
        // goes back to real time, which is what Run waits on.
        if (port->connected) *nextDue = std::min(*nextDue, port->RealTime(port->nextService));
    }
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

Clock::time_point Port::DeviceTime(Clock::time_point real) const {
    // With timeScale 2.0, a moment 3 s after realOrigin becomes 6 s after it. A scale of zero or
    // below is treated as real time.
    if (options.timeScale == 1.0 || options.timeScale <= 0.0) return real;
    std::chrono::duration<double> elapsed = real - realOrigin;
    return realOrigin + std::chrono::duration_cast<Clock::duration>(elapsed * options.timeScale);
}

Clock::time_point Port::RealTime(Clock::time_point device) const {
    // The inverse of DeviceTime: at timeScale 2.0, 6 s of device time is 3 s of real time. The
    // largest time point passes through unchanged, because it means "nothing due" and scaling
    // would turn it into an ordinary time.
    if (options.timeScale == 1.0 || options.timeScale <= 0.0 || device == Clock::time_point::max()) return device;
    std::chrono::duration<double> elapsed = device - realOrigin;
    std::chrono::duration<double> real = elapsed / options.timeScale;
    // A tiny scale can stretch a delay beyond what Clock::duration can hold, so a wait of more
    // than 365 days counts as "nothing due" before the cast. At 0.001, ten device hours would be
    // 10000 real hours, about 416 days.
    if (real > std::chrono::duration<double>(std::chrono::hours(24 * 365))) return Clock::time_point::max();
    return realOrigin + std::chrono::duration_cast<Clock::duration>(real);
}

Port* Bus::Impl::FindPort(PortId id) const {
    // Unplugging keeps the port in the map, so the port found may be disconnected and have no
    // device. Callers that need the device must check connected.
    auto it = ports.find(id);
    return it == ports.end() ? nullptr : it->second.get();
}

ULONG Bus::Impl::CurrentFrame(const Port* port) const {
    // Frames follow the real clock and not the port's scaled time.
    auto elapsed = Clock::now() - start;
    if (port->speed == Speed::High || port->speed == Speed::Super) {
        // Counted in 125 us microframes; Windows reports whole frames.
        auto microframes = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 125;
        // After 2500 us there are 2500 / 125 = 20 microframes, and 20 >> 3 gives frame 2. The cast
        // lets the number wrap at 32 bits.
        return (ULONG)(microframes >> 3);
    }
    return (ULONG)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

namespace {

USB_DEFAULT_PIPE_SETUP_PACKET GetDescriptorSetup(UCHAR type, USHORT length) {
    return {BMREQUEST_DIRECTION_IN_BIT, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, 0), 0,
            length};
}

// Asks the device for a descriptor; the bytes it really sent.
std::vector<UCHAR> ReadDescriptor(Device* device, UCHAR type, USHORT length, UCHAR index = 0, USHORT language = 0) {
    std::vector<UCHAR> bytes(length);
    USB_DEFAULT_PIPE_SETUP_PACKET setup = GetDescriptorSetup(type, length);
    // Replaces the index 0 that GetDescriptorSetup put in wValue. The language matters for string
    // descriptors and is 0 for the others.
    setup.wValue = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(type, index);
    setup.wIndex = language;
    ControlResult result = device->Control(setup, bytes.data());
    // A failed request gives an empty vector, so callers judge the reply by its size alone.
    if (!USBD_SUCCESS(result.status)) return {};
    // Clamped so that a device reporting more than was asked for can't make the vector grow past
    // what the buffer held.
    bytes.resize(std::min<ULONG>(result.actual, length));
    return bytes;
}

// A string descriptor's text in the device's first language; empty when it has none.
std::u16string ReadString(Device* device, UCHAR index) {
    // In USB descriptors, string index 0 means that there is no string.
    if (index == 0) return {};
    // String descriptor 0 lists the language IDs. Four bytes are the least that hold the two-byte
    // header and one ID; the bytes 04 03 09 04 give language 0x0409.
    std::vector<UCHAR> languages = ReadDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 255);
    if (languages.size() < 4 || languages[1] != USB_STRING_DESCRIPTOR_TYPE) return {};
    USHORT language = (USHORT)(languages[2] | languages[3] << 8);
    std::vector<UCHAR> text = ReadDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 255, index, language);
    if (text.size() < 2 || text[1] != USB_STRING_DESCRIPTOR_TYPE) return {};
    // Uses the smaller of the stated and the received length. The loop then takes whole units: a
    // length of 7 gives the units at 2 and 4, and the odd last byte is dropped.
    size_t length = std::min<size_t>(text[0], text.size());
    std::u16string result;
    for (size_t i = 2; i + 1 < length; i += 2) result += (char16_t)(text[i] | text[i + 1] << 8);
    return result;
}

// Copies byte by byte, which is right for ASCII text only.
std::u16string Widen(const char* text) { return std::u16string(text, text + strlen(text)); }

// A serial number Windows can use in an instance ID: printable, no commas.
bool UsableSerial(const std::u16string& serial) {
    if (serial.empty() || serial.size() > 126) return false;
    for (char16_t c : serial)
        if (c < 0x20 || c >= 0x7F || c == u',') return false;
    return true;
}

// The part of a composite function's instance ID that stands for its parent.
ULONG ParentHash(const Port* port) {
    // With a usable serial number the hash is the same on whichever port the device sits.
    // Otherwise it comes from the port id, which is new at each plug.
    std::u16string key =
        UsableSerial(port->serialNumber) ? port->serialNumber : Widen(std::to_string(port->id).c_str());
    ULONG hash = 2166136261u;
    for (char16_t c : key) hash = (hash ^ c) * 16777619u;
    return hash;
}

// Class, subclass and protocol of a function's first interface.
void InterfaceClass(const FunctionView& view, UCHAR out[3]) {
    out[0] = out[1] = out[2] = 0;
    const std::vector<UCHAR>& b = view.configuration;
    // Steps by each descriptor's own length; a length below 2 ends the walk, so it can't stand
    // still. Without an interface descriptor the three values stay 0.
    for (size_t at = 0; at + 2 <= b.size() && b[at] >= 2; at += b[at])
        if (b[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && at + 8 <= b.size()) {
            out[0] = b[at + 5];
            out[1] = b[at + 6];
            out[2] = b[at + 7];
            return;
        }
}

}  // namespace

void Bus::Impl::ReadDescriptors(Port* port) {
    std::vector<UCHAR> device =
        ReadDescriptor(port->device.get(), USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR));
    // A short reply overwrites only the leading bytes of deviceDescriptor.
    std::copy(device.begin(), device.end(), port->deviceDescriptor.begin());
    std::vector<UCHAR> header =
        ReadDescriptor(port->device.get(), USB_CONFIGURATION_DESCRIPTOR_TYPE, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    // The total length stands in bytes 2 and 3, low byte first: 20 00 gives 32, more than the
    // 9-byte header, so the set is read again with 32 bytes. A header too short to hold the field
    // counts as 0 and is kept as it came.
    USHORT total = header.size() >= 4 ? (USHORT)(header[2] | header[3] << 8) : 0;
    if (total <= header.size())
        port->rawConfiguration = header;
    else
        port->rawConfiguration = ReadDescriptor(port->device.get(), USB_CONFIGURATION_DESCRIPTOR_TYPE, total);
    // The string indexes lie near the end of the descriptor, so they are used only when all of it
    // arrived.
    if (device.size() == sizeof(USB_DEVICE_DESCRIPTOR)) {
        const auto* d = (const USB_DEVICE_DESCRIPTOR*)port->deviceDescriptor.data();
        port->serialNumber = ReadString(port->device.get(), d->iSerialNumber);
        port->product = ReadString(port->device.get(), d->iProduct);
    }
}

// The function's device node, as the USB hub and composite drivers report it,
// and its arrival at the PnP manager, which chooses its driver.
void Bus::Impl::CreateDeviceNode(Port* port, Function* function) {
    const auto* d = (const USB_DEVICE_DESCRIPTOR*)port->deviceDescriptor.data();
    const FunctionView& view = function->view;
    char text[160];
    pnp::DeviceNodeInfo info;
    snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", (unsigned)d->idVendor, (unsigned)d->idProduct);
    std::u16string base = Widen(text);
    std::u16string interfacePart;
    // Three forms of instance ID. Interface 2 of a composite device gets "MI_02" in its ID and its
    // parent's hash with 0002 behind it; a single function uses its serial number if that is
    // usable; otherwise the hash and the port id stand in.
    if (view.partOfComposite) {
        snprintf(text, sizeof text, "&MI_%02X", (unsigned)view.firstInterface);
        interfacePart = Widen(text);
        snprintf(text, sizeof text, "\\7&%08x&0&%04x", (unsigned)ParentHash(port), (unsigned)view.firstInterface);
        info.instanceId = base + interfacePart + Widen(text);
    } else if (UsableSerial(port->serialNumber)) {
        info.instanceId = base + u"\\" + port->serialNumber;
    } else {
        snprintf(text, sizeof text, "\\5&%08x&0&%u", (unsigned)ParentHash(port), (unsigned)port->id);
        info.instanceId = base + Widen(text);
    }
    snprintf(text, sizeof text, "&REV_%04X", (unsigned)d->bcdDevice);
    // The IDs go from the most specific to the most general, here and in compatibleIds, because
    // Windows prefers a driver that matches an earlier ID.
    info.hardwareIds = {base + Widen(text) + interfacePart, base + interfacePart};
    UCHAR cls[3];
    InterfaceClass(view, cls);
    snprintf(text, sizeof text, "USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls[0], cls[1], cls[2]);
    info.compatibleIds.push_back(Widen(text));
    snprintf(text, sizeof text, "USB\\Class_%02X&SubClass_%02X", cls[0], cls[1]);
    info.compatibleIds.push_back(Widen(text));
    snprintf(text, sizeof text, "USB\\Class_%02X", cls[0]);
    info.compatibleIds.push_back(Widen(text));
    info.description = port->product.empty() ? u"USB Device" : port->product;
    snprintf(text, sizeof text, "Port_#%04u.Hub_#0001", (unsigned)port->id);
    info.locationInformation = Widen(text);
    NTSTATUS status = pnp::CreateDeviceNode(function->pdo, info);
    // The PDO stays without a node and is not reported, so no removal callback will come for it;
    // DeletePortPdos deletes it later.
    if (!NT_SUCCESS(status)) {
        DbgPrint("qtr5usb: port %u function %u has no device node (0x%08lX)\n", port->id, function->index, status);
        return;
    }
    // The callback may come from another thread, so RunSync takes the deletion to the bus thread.
    // It holds a bare pointer, which relies on the Function staying in port->functions until then.
    devices::ReportArrival(function->pdo, [this, function] { RunSync([this, function] { DeletePdo(function); }); });
}

void Bus::Impl::DeletePdo(Function* function) {
    // Both the removal callback and DeletePortPdos can get here, so a second call must do nothing.
    if (function->pdo == nullptr) return;
    if (function->references.load() != 0)
        DbgPrint("qtr5usb: port %u function %u deleted with %ld bus interface references\n", function->port->id,
                 function->index, (LONG)function->references.load());
    pnp::DeleteDeviceNode(function->pdo);
    IoDeleteDevice(function->pdo);
    // Null marks the PDO as deleted for PortPdos, Functions and UnplugPort, which all skip such a
    // function.
    function->pdo = nullptr;
}

std::vector<PDEVICE_OBJECT> Bus::Impl::PortPdos(PortId id) {
    // The pointers are copied under the lock and returned without it, so callers can wait for the
    // removals while the bus goes on working.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<PDEVICE_OBJECT> pdos;
    if (Port* port = FindPort(id))
        for (auto& function : port->functions)
            if (function->pdo) pdos.push_back(function->pdo);
    return pdos;
}

void Bus::Impl::CreateFunction(Port* port, FunctionView view) {
    auto function = std::make_unique<Function>();
    function->port = port;
    function->index = (unsigned)port->functions.size();
    const auto* descriptor = (const USB_DEVICE_DESCRIPTOR*)port->deviceDescriptor.data();
    char id[64];
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", (unsigned)descriptor->idVendor, (unsigned)descriptor->idProduct);
    function->hardwareId = id;
    if (view.partOfComposite) {
        snprintf(id, sizeof id, "&MI_%02X", (unsigned)view.firstInterface);
        function->hardwareId += id;
    }
    function->view = std::move(view);

    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PdoExtension), NULL, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (NT_SUCCESS(status)) {
        // The link from the PDO back to its function is set before DO_DEVICE_INITIALIZING is
        // cleared, so it is in place when the device opens for use.
        static_cast<PdoExtension*>(pdo->DeviceExtension)->function = function.get();
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        function->pdo = pdo;
    } else {
        DbgPrint("qtr5usb: port %u function %u has no PDO (0x%08lX)\n", port->id, function->index, status);
    }
    // The bare pointer is taken before the move empties the unique_ptr. The object itself doesn't
    // move, even when the vector grows.
    Function* created = function.get();
    port->functions.push_back(std::move(function));
    // Runs after the function is in port->functions, since the arrival may start a driver. A
    // function without a PDO stays in the list and keeps its index.
    if (created->pdo) CreateDeviceNode(port, created);
}

PortId Bus::Impl::PlugDevice(std::shared_ptr<Device> device, const PortOptions& options) {
    auto port = std::make_unique<Port>();
    port->bus = this;
    port->id = nextPort++;
    port->device = std::move(device);
    port->options = options;
    port->realOrigin = Clock::now();
    port->speed = port->device->ConnectedSpeed();
    // Must come before the split, which works on rawConfiguration, and before CreateFunction,
    // which builds the IDs from the device descriptor.
    ReadDescriptors(port.get());
    for (FunctionView& view : SplitConfiguration(port->rawConfiguration)) CreateFunction(port.get(), std::move(view));
    PortId id = port->id;
    // The port enters the map once its functions exist; until then FindPort does not know its id.
    ports[id] = std::move(port);
    return id;
}

void Bus::Impl::UnplugPort(Port* port) {
    if (!port->connected) return;
    // Cleared first, so a second call, even one made while this one is running, returns at once.
    port->connected = false;
    for (auto& function : port->functions)
        if (function->pdo) devices::ReportMissing(function->pdo);
    // The device is told before its requests are failed. DrainDone then takes the completions it
    // still delivered with their own results, and what is left in atDevice ends with
    // USBD_STATUS_DEVICE_GONE.
    port->device->Disconnect();
    DrainDone();
    while (!port->atDevice.empty()) {
        Request* request = port->atDevice.front();
        // Each request leaves the list before it is finished, so the loop gets shorter whatever
        // finishing it sets off.
        port->atDevice.pop_front();
        request->transfer.atDevice = false;
        FinishTransfer(request, USBD_STATUS_DEVICE_GONE, 0);
    }
    while (!port->held.empty()) {
        Request* request = port->held.front();
        port->held.pop_front();
        Fail(request, USBD_STATUS_DEVICE_GONE);
    }
    port->pipes.clear();
    // Gives up the port's own reference; ServiceDevices holds another while it is inside the
    // device's Service.
    port->device.reset();
}

void Bus::Impl::DeletePortPdos(Port* port) {
    UnplugPort(port);
    for (auto& function : port->functions) DeletePdo(function.get());
}

// ---------------------------------------------------------------------------
// Bus
// ---------------------------------------------------------------------------

Bus::Bus() : impl_(std::make_unique<Impl>()) {}

Bus::~Bus() = default;

PortId Bus::Plug(std::shared_ptr<Device> device, const PortOptions& options) {
    // A null device gives 0 without reaching the bus thread.
    if (!device) return 0;
    PortId id = 0;
    impl_->RunSync([&] { id = impl_->PlugDevice(std::move(device), options); });
    return id;
}

void Bus::Unplug(PortId port) {
    impl_->RunSync([&] {
        if (Port* p = impl_->FindPort(port)) impl_->UnplugPort(p);
    });
}

// Unplugs, waits for the PnP removals and then deletes the PDOs that are left. The wait stands
// between two tasks because the removals need the bus thread themselves, so this must not be
// called from that thread.
void Bus::DeletePdos(PortId port) {
    impl_->RunSync([&] {
        if (Port* p = impl_->FindPort(port)) impl_->UnplugPort(p);
    });
    // Devices with a driver go through the PnP manager's removal first.
    for (PDEVICE_OBJECT pdo : impl_->PortPdos(port)) devices::WaitUntilDeleted(pdo);
    impl_->RunSync([&] {
        if (Port* p = impl_->FindPort(port)) impl_->DeletePortPdos(p);
    });
}

std::vector<FunctionInfo> Bus::Functions(PortId port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::vector<FunctionInfo> result;
    Port* p = impl_->FindPort(port);
    if (p == nullptr) return result;
    for (const auto& function : p->functions) {
        // Functions whose PDO is deleted, or was never created, are left out. The PDO pointers in
        // the result hold no reference and may go stale once the lock is released.
        if (function->pdo == nullptr) continue;
        const FunctionView& view = function->view;
        result.push_back({function->pdo, view.firstInterface, view.interfaceCount, view.functionClass,
                          function->hardwareId, function->references.load()});
    }
    return result;
}

std::vector<PortId> Bus::Ports() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::vector<PortId> result;
    for (const auto& [id, port] : impl_->ports)
        if (port->connected) result.push_back(id);
    return result;
}

void Bus::InjectFault(PortId port, const UrbFault& fault) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (Port* p = impl_->FindPort(port)) p->faults.push_back({fault, 0});
}

void Bus::ClearFaults(PortId port) {
    {
        // The faults go first, in a step of their own, so they can't catch further requests while
        // the held ones are being released below.
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        if (Port* p = impl_->FindPort(port)) p->faults.clear();
    }
    impl_->RunSync([&] {
        Port* p = impl_->FindPort(port);
        if (p == nullptr) return;
        for (auto it = p->held.begin(); it != p->held.end();) {
            Request* request = *it;
            // Requests not marked pastAbort stay held; this call cancels just the marked ones.
            if (!request->pastAbort) {
                ++it;
                continue;
            }
            // The request is taken out and the iterator moved on before Fail runs.
            it = p->held.erase(it);
            impl_->Fail(request, USBD_STATUS_CANCELED);
        }
        impl_->DrainDone();
    });
}

std::vector<UrbRecord> Bus::UrbLog(PortId port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Port* p = impl_->FindPort(port);
    if (p == nullptr) return {};
    return {p->log.begin(), p->log.end()};
}

void Bus::ClearUrbLog(PortId port) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (Port* p = impl_->FindPort(port)) p->log.clear();
}

void Bus::SetInlineCompletion(bool inlineCompletion) { impl_->inlineCompletion = inlineCompletion; }

void Bus::SetStrictShortTransfers(bool strict) { impl_->strictShortTransfers = strict; }

void Bus::RunOnBusThread(void (*fn)(PVOID), PVOID context) {
    // The function runs with the bus mutex held, so requests it finishes are completed after the
    // scope has closed.
    impl_->RunSync([&] {
        fn(context);
        // The device's state may have changed: let each one say when it is due.
        for (auto& [id, port] : impl_->ports) port->serviceNow = true;
    });
    // From another thread, the pass that ran the task also serves the devices. On the bus thread
    // itself the current pass may already be beyond some ports, so one more is asked for.
    impl_->Wake();
}

}  // namespace simkm::usb
