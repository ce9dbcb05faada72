/*
 * Gives bus tests a device they can script, descriptors to plug it in with, and ways to send URBs
 * to it. ConfigBuilder appends descriptors that a FakeDevice later returns as they are, cut to the
 * length asked for. Requests reach the device through Control and Submit; a transfer finishes at
 * once, when Service finds it due, or when the test calls CompleteHeld, and one mutex guards the
 * device's state. SendUrb blocks until its URB is done, while AsyncUrb lets a test watch or cancel
 * a pending one. BusTest boots the machine before it makes the bus and takes them down in reverse.
 */
#include "usbtestsupport.h"

#include <simkm/pool.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace usbtest {

using simkm::usb::Clock;

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

ConfigBuilder::ConfigBuilder(UCHAR configurationValue) : bytes_{9, 2, 0, 0, 0, configurationValue, 0, 0x80, 50} {}

ConfigBuilder& ConfigBuilder::Association(UCHAR first, UCHAR count, UCHAR functionClass) {
    bytes_.insert(bytes_.end(), {8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, first, count, functionClass, 0, 0, 0});
    return *this;
}

ConfigBuilder& ConfigBuilder::Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subClass,
                                        UCHAR protocol) {
    bytes_.insert(bytes_.end(),
                  {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, subClass, protocol, 0});
    return *this;
}

ConfigBuilder& ConfigBuilder::Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
    // The packet size goes out low byte first: 1024 (0x0400) becomes 0x00, 0x04.
    bytes_.insert(bytes_.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, (UCHAR)(maxPacket & 0xFF),
                                 (UCHAR)(maxPacket >> 8), interval});
    return *this;
}

ConfigBuilder& ConfigBuilder::ClassSpecific(UCHAR type, Bytes body) {
    // The length counts itself and the type byte, so a body of {1, 2, 3} gets 5. It is a single
    // byte, which limits the body to 253 bytes.
    bytes_.push_back((UCHAR)(body.size() + 2));
    bytes_.push_back(type);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
}

// Fills in the total length and interface count on a copy, so bytes_ can still be extended and
// built again. CompositeConfiguration comes to 152 bytes and 5 interfaces, which makes bytes 2 to
// 4 0x98, 0x00 and 5.
Bytes ConfigBuilder::Build() const {
    Bytes out = bytes_;
    // A set, because alternate settings repeat their interface's number: the audio function lists
    // interface 1 twice, but it counts once.
    std::set<UCHAR> interfaces;
    // Starts past the 9-byte header and steps by each descriptor's own length. A length below 2
    // ends the walk; a zero would otherwise hold it at the same offset for ever.
    for (size_t offset = 9; offset + 2 <= out.size() && out[offset] >= 2; offset += out[offset])
        if (out[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) interfaces.insert(out[offset + 2]);
    out[2] = (UCHAR)(out.size() & 0xFF);
    out[3] = (UCHAR)(out.size() >> 8);
    out[4] = (UCHAR)interfaces.size();
    return out;
}

// The IDs are stored low byte first, so vendor 0x1234 becomes 0x34, 0x12. The leading 18 is the
// descriptor's own length and has to match the number of entries.
Bytes DeviceDescriptor(USHORT vendor, USHORT product, UCHAR maxPacket0) {
    return {18,
            1,
            0x00,
            0x02,
            0xEF,
            2,
            1,
            maxPacket0,
            (UCHAR)(vendor & 0xFF),
            (UCHAR)(vendor >> 8),
            (UCHAR)(product & 0xFF),
            (UCHAR)(product >> 8),
            0x00,
            0x01,
            1,
            2,
            3,
            1};
}

// The association's first 0 and count 3 cover interfaces 0 to 2. Interfaces 1 and 2 have no
// endpoints in alternate 0, so a test gets their bulk pipes only by selecting alternate 1.
ConfigBuilder& CompositeAudioFunction(ConfigBuilder& b) {
    return b.Association(0, 3, 1)
        .Interface(0, 0, 0, 1, 1)
        .ClassSpecific(0x24, {1, 0x00, 0x02})
        .Interface(1, 0, 0, 1, 2)
        .Interface(1, 1, 1, 1, 2)
        .ClassSpecific(0x24, {1, 2, 3})
        .Endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 1024)
        .ClassSpecific(0x25, {1, 0, 0, 0})
        .Interface(2, 0, 0, 1, 2)
        .Interface(2, 1, 1, 1, 2)
        .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 1024);
}

// Uses interfaces 3 and 4 and endpoints 0x02 and 0x82, which the audio function leaves free, so
// both fit in one configuration. Its pipes are present in alternate 0 already.
ConfigBuilder& CompositeMidiFunction(ConfigBuilder& b) {
    return b.Association(3, 2, 1)
        .Interface(3, 0, 0, 1, 1)
        .ClassSpecific(0x24, {1, 0, 1})
        .Interface(4, 0, 2, 1, 3)
        .ClassSpecific(0x24, {1, 0, 1})
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 512)
        .ClassSpecific(0x25, {1, 1, 1})
        .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 512)
        .ClassSpecific(0x25, {1, 1, 1});
}

Bytes CompositeConfiguration() {
    ConfigBuilder b;
    CompositeMidiFunction(CompositeAudioFunction(b));
    return b.Build();
}

// One interface with its three endpoints in alternate 0, so Select needs no alternates to open
// them.
Bytes SimpleConfiguration() {
    return ConfigBuilder()
        .Interface(0, 0, 3, 0xFF)
        .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 1024)
        .Endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 1024)
        .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 64, 4)
        .Build();
}

// ---------------------------------------------------------------------------
// FakeDevice
// ---------------------------------------------------------------------------

FakeDevice::FakeDevice(Bytes deviceDescriptor, Bytes configuration, simkm::usb::Speed speed)
    : speed_(speed), device_(std::move(deviceDescriptor)), configuration_(std::move(configuration)) {
    strings_[0] = {4, 3, 0x09, 0x04};
}

// Called with mutex_ held. The first thread to call in becomes the reference, and a later call
// from another one sets offThread_ for good. CompleteHeld and the setters skip this, so a test may
// use them from its own thread.
void FakeDevice::NoteThread() {
    if (firstThread_ == std::thread::id())
        firstThread_ = std::this_thread::get_id();
    else if (firstThread_ != std::this_thread::get_id())
        offThread_ = true;
}

simkm::usb::ControlResult FakeDevice::Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteThread();
    bool in = (setup.bmRequestType & 0x80) != 0;
    SetupSeen seen{setup, {}};
    if (!in) seen.data.assign(data, data + setup.wLength);
    // Recorded before any answer is chosen, so requests that end in a stall show up in Setups as
    // well.
    setups_.push_back(seen);
    auto answer = [&](const Bytes& bytes) {
        // Never more than was asked for: a wLength of 9 gets the first 9 bytes of a 152-byte
        // configuration and reports 9.
        ULONG n = std::min<ULONG>(setup.wLength, (ULONG)bytes.size());
        if (n != 0) memcpy(data, bytes.data(), n);
        return simkm::usb::ControlResult{USBD_STATUS_SUCCESS, n};
    };
    // Bits 5 and 6 carry the request type: 0x80 gives 0, a standard request, and 0xA1 gives 1, a
    // class request.
    UCHAR type = (setup.bmRequestType >> 5) & 3;
    if (type == BMREQUEST_STANDARD) {
        switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            UCHAR descriptor = setup.wValue >> 8;
            UCHAR index = setup.wValue & 0xFF;
            if (descriptor == USB_DEVICE_DESCRIPTOR_TYPE) return answer(device_);
            if (descriptor == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) return answer(configuration_);
            if (descriptor == USB_STRING_DESCRIPTOR_TYPE && strings_.count(index)) return answer(strings_[index]);
            return {USBD_STATUS_STALL_PID, 0};
        }
        case USB_REQUEST_GET_STATUS:
            return answer({1, 0});
        case USB_REQUEST_GET_CONFIGURATION:
            return answer({1});
        case USB_REQUEST_GET_INTERFACE:
            return answer({0});
        default:
            return {USBD_STATUS_SUCCESS, 0};
        }
    }
    // Standard requests have returned by now, so StallRequest does not affect one that happens to
    // share the number.
    if (std::find(stalled_.begin(), stalled_.end(), setup.bRequest) != stalled_.end())
        return {USBD_STATUS_STALL_PID, 0};
    if (in) return answer(classAnswer_);
    return {USBD_STATUS_SUCCESS, setup.wLength};
}

// Callers hold mutex_ and have already taken the transfer out of held_. IN data is a pattern the
// test can check: endpoint 0x81 yields 0x81, 0x82, 0x83 and so on, wrapping at 256. OUT data is
// recorded whatever the status, but a failing status reports 0 bytes.
void FakeDevice::Finish(simkm::usb::Transfer* transfer, USBD_STATUS status, ULONG actual) {
    ULONG n = std::min(actual, transfer->Length());
    if (USB_ENDPOINT_DIRECTION_IN(transfer->Endpoint())) {
        for (ULONG i = 0; i < n; ++i) transfer->Buffer()[i] = (UCHAR)(i + transfer->Endpoint());
    } else {
        outData_.emplace_back(transfer->Buffer(), transfer->Buffer() + n);
    }
    transfer->Complete(status, USBD_SUCCESS(status) ? n : 0);
}

// Holding wins over a service delay. A held transfer is due at the end of time, so Service passes
// it over and it waits for CompleteHeld, Cancel, Abort or Disconnect. A delay of zero still queues
// it for the next Service; only a negative one finishes it within this call.
void FakeDevice::Submit(simkm::usb::Transfer* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteThread();
    ++submits_;
    if (hold_) {
        held_.push_back({transfer, Clock::time_point::max()});
    } else if (serviceDelay_.count() >= 0) {
        held_.push_back({transfer, Clock::now() + serviceDelay_});
    } else {
        Finish(transfer, transferStatus_, inLength_);
    }
}

// True means the device has let go of the transfer without completing it. False means it was not
// held, for instance because it had already finished.
bool FakeDevice::Cancel(simkm::usb::Transfer* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteThread();
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.transfer == transfer; });
    if (it == held_.end()) return false;
    held_.erase(it);
    ++cancels_;
    return true;
}

void FakeDevice::Abort(UCHAR endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteThread();
    aborts_.push_back(endpoint);
    std::vector<simkm::usb::Transfer*> aborted;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->transfer->Endpoint() == endpoint) {
            aborted.push_back(it->transfer);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    // Completed only after the walk, when held_ no longer contains any of them.
    for (auto* transfer : aborted) transfer->Complete(USBD_STATUS_CANCELED, 0);
}

// Finishes what is due and returns the earliest time left, or the maximum when nothing waits. With
// transfers due at 5 and 9 ms, a call at 6 ms finishes the first and returns 9 ms. Status and
// length are those set now, not those at submission.
Clock::time_point FakeDevice::Service(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteThread();
    Clock::time_point next = Clock::time_point::max();
    std::vector<simkm::usb::Transfer*> due;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->due <= now) {
            due.push_back(it->transfer);
            it = held_.erase(it);
        } else {
            next = std::min(next, it->due);
            ++it;
        }
    }
    for (auto* transfer : due) Finish(transfer, transferStatus_, inLength_);
    return next;
}

void FakeDevice::Disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteThread();
    // Held transfers are dropped here without being completed.
    held_.clear();
    disconnected_ = true;
}

void FakeDevice::SetString(UCHAR index, const Bytes& descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    strings_[index] = descriptor;
}

void FakeDevice::SetClassAnswer(const Bytes& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    classAnswer_ = answer;
}

void FakeDevice::StallRequest(UCHAR request) {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_.push_back(request);
}

void FakeDevice::SetTransferMode(bool hold, ULONG inLength, USBD_STATUS status) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    inLength_ = inLength;
    transferStatus_ = status;
}

void FakeDevice::CompleteAfterService(std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    serviceDelay_ = delay;
}

// Oldest first, with the status and length given here instead of those from SetTransferMode. An n
// above the number held just empties the list.
void FakeDevice::CompleteHeld(size_t n, USBD_STATUS status, ULONG actual) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < n && !held_.empty(); ++i) {
        auto* transfer = held_.front().transfer;
        held_.pop_front();
        Finish(transfer, status, actual);
    }
}

// Returns a copy, so the test can read it while further requests are being recorded.
std::vector<SetupSeen> FakeDevice::Setups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setups_;
}

std::vector<Bytes> FakeDevice::OutData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outData_;
}

size_t FakeDevice::Submits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submits_;
}

size_t FakeDevice::Cancels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
}

size_t FakeDevice::HeldCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

std::vector<UCHAR> FakeDevice::Aborts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborts_;
}

bool FakeDevice::Disconnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
}

bool FakeDevice::CalledOffBusThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offThread_;
}

// ---------------------------------------------------------------------------
// Sending URBs
// ---------------------------------------------------------------------------

namespace {

bool WaitLong(PKEVENT event) {
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns.
    timeout.QuadPart = -600000000LL;  // 60 s
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

}  // namespace

// The IRP belongs to the I/O manager, which frees it on completion, so it is neither touched nor
// freed after the call. The result is the IRP's status; the URB carries its own.
NTSTATUS SendUrb(PDEVICE_OBJECT pdo, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, NULL, 0, NULL, 0, TRUE, &event, &iosb);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        if (!WaitLong(&event)) {
            ADD_FAILURE() << "a URB did not complete";
            std::abort();  // the IRP still points at this frame
        }
        // The status block holds the outcome only after the wait; a request that did not pend
        // returned it directly.
        status = iosb.Status;
    }
    return status;
}

AsyncUrb::AsyncUrb(PDEVICE_OBJECT pdo) : pdo_(pdo), irp_(IoAllocateIrp(pdo->StackSize, FALSE)) {
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
}

AsyncUrb::~AsyncUrb() {
    if (sent_) Wait();
    if (irp_ != NULL) IoFreeIrp(irp_);
}

// For one use per object: done_ is never cleared, so a Wait after a second Send would return at
// once.
void AsyncUrb::Send() {
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(irp_, Completion, this, TRUE, TRUE, TRUE);
    // Set before the call, as are caller_ and inCall_, because the completion routine may run
    // inside IoCallDriver and reads the latter two.
    sent_ = true;
    caller_ = std::this_thread::get_id();
    InterlockedExchange(&inCall_, 1);
    returned = IoCallDriver(pdo_, irp_);
    InterlockedExchange(&inCall_, 0);
}

bool AsyncUrb::Wait() { return WaitLong(&done_); }

bool AsyncUrb::Completed() { return KeReadStateEvent(&done_) != 0; }

void AsyncUrb::Cancel() { IoCancelIrp(irp_); }

NTSTATUS AsyncUrb::Completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* self = static_cast<AsyncUrb*>(context);
    self->status = irp->IoStatus.Status;
    self->irql = KeGetCurrentIrql();
    self->thread = std::this_thread::get_id();
    // Needs both: another thread may complete the request while the call is still running, and the
    // same thread may do so after it returned. The compare-exchange with equal values is just an
    // atomic read.
    self->completedInsideCall = self->thread == self->caller_ && InterlockedCompareExchange(&self->inCall_, 0, 0) != 0;
    // Set last, so that whoever wakes from Wait finds the fields above filled in.
    KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
    // Keeps the IRP from the I/O manager, as the destructor frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void BuildGetDescriptor(URB* urb, UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG length) {
    // Clears what an earlier use of the same URB left behind, since the macro does not set every
    // field.
    memset(urb, 0, sizeof *urb);
    UsbBuildGetDescriptorRequest(urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                 buffer, NULL, length, NULL);
}

void BuildClassOrVendor(URB* urb, USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                        ULONG length) {
    memset(urb, 0, sizeof *urb);
    UsbBuildVendorRequest(urb, function, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request,
                          value, index, buffer, NULL, length, NULL);
}

void BuildBulk(URB* urb, USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, ULONG flags) {
    memset(urb, 0, sizeof *urb);
    UsbBuildInterruptOrBulkTransferRequest(urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           NULL, length, flags, NULL);
}

void BuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe) {
    memset(urb, 0, sizeof *urb);
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = pipe;
}

// ---------------------------------------------------------------------------
// BusTest
// ---------------------------------------------------------------------------

void BusTest::SetUp() {
    simkm::Boot();
    bus = std::make_unique<simkm::usb::Bus>();
}

void BusTest::TearDown() {
    // The bus goes first, so that what it still holds is not counted as a leak, and the pool is
    // checked while the machine is still up.
    bus.reset();
    EXPECT_EQ(simkm::pool::OutstandingAllocations("USBD"), 0u) << simkm::pool::LeakReport("USBD");
    simkm::Shutdown();
}

simkm::usb::PortId BusTest::Plug(std::shared_ptr<FakeDevice> device, const simkm::usb::PortOptions& options) {
    return bus->Plug(std::move(device), options);
}

PDEVICE_OBJECT BusTest::Pdo(simkm::usb::PortId port, size_t function) {
    auto functions = bus->Functions(port);
    return function < functions.size() ? functions[function].pdo : nullptr;
}

// Reads the 9-byte header for the total length, then the whole. Header bytes 0x98, 0x00 ask for
// 152 bytes. A failed request gives an empty result, and a short answer shrinks it to what
// arrived.
Bytes BusTest::ReadConfiguration(PDEVICE_OBJECT pdo) {
    Bytes header(9);
    URB urb;
    BuildGetDescriptor(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header.data(), 9);
    if (!NT_SUCCESS(SendUrb(pdo, &urb))) return {};
    Bytes whole(header[2] | header[3] << 8);
    BuildGetDescriptor(&urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, whole.data(), (ULONG)whole.size());
    if (!NT_SUCCESS(SendUrb(pdo, &urb))) return {};
    whole.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    return whole;
}

BusTest::Selection::~Selection() {
    // The Interface pointers in list point into this URB and end with it.
    if (urb != nullptr) ExFreePool(urb);
}

PUSBD_INTERFACE_INFORMATION BusTest::Selection::Interface(UCHAR number) const {
    for (const auto& entry : list)
        if (entry.Interface != nullptr && entry.Interface->InterfaceNumber == number) return entry.Interface;
    return nullptr;
}

USBD_PIPE_HANDLE BusTest::Selection::PipeFor(UCHAR endpoint) const {
    for (const auto& entry : list) {
        if (entry.Interface == nullptr) continue;
        for (ULONG i = 0; i < entry.Interface->NumberOfPipes; ++i)
            if (entry.Interface->Pipes[i].EndpointAddress == endpoint) return entry.Interface->Pipes[i].PipeHandle;
    }
    return nullptr;
}

// Selects alternate 0 for each interface that alternates does not name. An alternate that is named
// must exist, because a null descriptor ends the list. The list's descriptors point into
// selection->configuration, which therefore must not change afterwards.
std::unique_ptr<BusTest::Selection> BusTest::Select(PDEVICE_OBJECT pdo, const std::map<UCHAR, UCHAR>& alternates) {
    auto selection = std::make_unique<Selection>();
    selection->configuration = ReadConfiguration(pdo);
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(selection->configuration.data());
    std::set<UCHAR> numbers;
    for (auto* p = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1); p != NULL;
         p = USBD_ParseConfigurationDescriptorEx(config, (PUCHAR)p + p->bLength, -1, -1, -1, -1, -1))
        numbers.insert(p->bInterfaceNumber);
    for (UCHAR number : numbers) {
        auto it = alternates.find(number);
        UCHAR alternate = it == alternates.end() ? 0 : it->second;
        selection->list.push_back({USBD_ParseConfigurationDescriptor(config, number, alternate), nullptr});
    }
    // The null descriptor marks the end of the list for USBD_CreateConfigurationRequestEx; the
    // lookups above skip this entry by its null Interface.
    selection->list.push_back({nullptr, nullptr});
    selection->urb = USBD_CreateConfigurationRequestEx(config, selection->list.data());
    if (selection->urb != nullptr) selection->status = SendUrb(pdo, selection->urb);
    return selection;
}

void BusTest::OnBusThread(const std::function<void()>& fn) {
    // A lambda without captures converts to a plain function pointer, so fn travels as the
    // context. Only its address is passed, not a copy.
    bus->RunOnBusThread([](PVOID context) { (*static_cast<const std::function<void()>*>(context))(); },
                        const_cast<std::function<void()>*>(&fn));
}

}  // namespace usbtest
