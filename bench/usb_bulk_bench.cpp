// Bulk transfers through the virtual USB bus, 1024-byte packets: IoCallDriver,
// the bus thread, the device, and the completion routine at DISPATCH_LEVEL.
// The device completes every transfer at once, so this measures the stack;
// BM_TransportBulkIn adds the driver's transport on top (its IRP pool, the
// transfer-context lookaside list, the URB of each transfer and the callback).
#include "usb/usbdevice.h"

#include <simkm/machine.h>
#include <simkm/usbbus.h>
#include <usbdlib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using simkm::usb::Clock;

// Every transfer asks for exactly one packet of this size. The endpoint descriptor, the buffers
// and the length check in TransportRun::Callback all depend on it.
constexpr ULONG PacketSize = 1024;

std::vector<UCHAR> DeviceDescriptor() {
    return {18, 1, 0x20, 0x03, 0, 0, 0, 9, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
}

std::vector<UCHAR> LanguageIds() { return {4, 3, 0x09, 0x04}; }

// The packet size is written low byte first, so 1024 becomes 0x00, 0x04. The endpoint address 0x81
// is also what BM_TransportBulkIn passes to FindPipe, so the two must change together.
std::vector<UCHAR> Configuration() {
    return {9,
            2,
            25,
            0,
            1,
            1,
            0,
            0x80,
            50,  // configuration
            9,
            4,
            0,
            0,
            1,
            0xFF,
            0,
            0,
            0,  // interface 0 with one endpoint
            7,
            5,
            0x81,
            2,
            PacketSize & 0xFF,
            PacketSize >> 8,
            0};  // bulk IN
}

// A device that holds no transfer: Submit completes each one before it returns. That is why Cancel
// has nothing to take back, Abort and Disconnect are empty, and Service answers with the farthest
// time point.
class ImmediateDevice final : public simkm::usb::Device {
public:
    simkm::usb::Speed ConnectedSpeed() const override { return simkm::usb::Speed::Super; }
    simkm::usb::ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) override {
        // Requests other than reading a descriptor, such as selecting the configuration, succeed
        // with no data.
        if (setup.bRequest != USB_REQUEST_GET_DESCRIPTOR) return {USBD_STATUS_SUCCESS, 0};
        // The high byte of wValue holds the descriptor type. A type that is neither device nor
        // string gets the configuration.
        const UCHAR type = setup.wValue >> 8;
        std::vector<UCHAR> answer = type == USB_DEVICE_DESCRIPTOR_TYPE   ? DeviceDescriptor()
                                    : type == USB_STRING_DESCRIPTOR_TYPE ? LanguageIds()
                                                                         : Configuration();
        // The answer is cut to what the host asked for: a request for 9 bytes of the 25-byte
        // configuration gets its first 9, and one for 255 bytes gets 25.
        ULONG n = std::min<ULONG>(setup.wLength, (ULONG)answer.size());
        memcpy(data, answer.data(), n);
        return {USBD_STATUS_SUCCESS, n};
    }
    void Submit(simkm::usb::Transfer* transfer) override {
        // Reports the full length without writing to the buffer, so the timings include no filling
        // of data by the device.
        transfer->Complete(USBD_STATUS_SUCCESS, transfer->Length());
    }
    bool Cancel(simkm::usb::Transfer*) override { return false; }
    void Abort(UCHAR) override {}
    Clock::time_point Service(Clock::time_point) override { return Clock::time_point::max(); }
    void Disconnect() override {}
};

// Sends one URB and blocks until it is done, so it must be called where waiting is allowed. The
// event and the status block live on this stack frame; the wait has no timeout and keeps them
// valid until a pending request has finished.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, NULL, 0, NULL, 0, TRUE, &event, &iosb);
    // An internal USB request carries its URB in the first argument of the next stack location,
    // not in the input or output buffer.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    return status;
}

// A booted machine with the device plugged and configured.
struct Machine {
    Machine() {
        simkm::Boot();
        bus = std::make_unique<simkm::usb::Bus>();
        auto port = bus->Plug(std::make_shared<ImmediateDevice>());
        pdo = bus->Functions(port).at(0).pdo;
        std::vector<UCHAR> config = Configuration();
        auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        // The entry with a null descriptor ends the list. Creating the request fills in
        // list[0].Interface.
        USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptor(descriptor, 0, 0), NULL}, {NULL, NULL}};
        PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
        // The interface information lies inside the URB, so the pipe handle has to be copied out
        // before the URB is freed. On failure pipe stays null, which the benchmarks that use it
        // check first.
        if (SendAndWait(pdo, urb) == STATUS_SUCCESS) pipe = list[0].Interface->Pipes[0].PipeHandle;
        ExFreePool(urb);
    }
    ~Machine() {
        // The bus has to go while the machine is still up. Left to the member's own destructor, it
        // would be destroyed after Shutdown.
        bus.reset();
        simkm::Shutdown();
    }
    std::unique_ptr<simkm::usb::Bus> bus;
    PDEVICE_OBJECT pdo = nullptr;
    USBD_PIPE_HANDLE pipe = nullptr;
};

// One transfer with its own IRP, resubmitted from its completion routine until
// the shared budget is spent.
struct Stream {
    PDEVICE_OBJECT pdo;
    USBD_PIPE_HANDLE pipe;
    PIRP irp;
    URB urb;
    UCHAR buffer[PacketSize];
    // The budget, the completed count, the running count and the event belong to BM_BulkIn and are
    // shared by all its streams.
    std::atomic<long>* budget;
    std::atomic<long>* completed;
    std::atomic<int>* running;
    PKEVENT allDone;
    // Stays set once a transfer has failed, so the stream sends nothing more from its completion
    // routine.
    bool failed = false;

    // Builds the URB and the stack location afresh for each trip, because completion writes
    // results into the URB and IoReuseIrp clears the IRP. Nothing touches the stream after
    // IoCallDriver, since the completion routine may already have run by then.
    void Send() {
        UsbBuildInterruptOrBulkTransferRequest(&urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               buffer, NULL, PacketSize,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        stack->Parameters.Others.Argument1 = &urb;
        // The three TRUE values call the routine on success, error and cancellation alike. If one
        // were left out, such an ending would not lower the running count and BM_BulkIn would wait
        // forever.
        IoSetCompletionRoutine(irp, Completion, this, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, irp);
    }
    static NTSTATUS Completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* stream = static_cast<Stream*>(context);
        if (!NT_SUCCESS(irp->IoStatus.Status)) stream->failed = true;
        stream->completed->fetch_add(1);
        // fetch_sub returns the value before the subtraction. From a budget of 1024, the first
        // 1023 completions resend and the one that sees 1 stops, as do those after it. The last
        // stream to stop sets the event.
        if (!stream->failed && stream->budget->fetch_sub(1) > 1) {
            IoReuseIrp(irp, STATUS_SUCCESS);
            stream->Send();
        } else if (stream->running->fetch_sub(1) == 1) {
            KeSetEvent(stream->allDone, IO_NO_INCREMENT, FALSE);
        }
        // Keeps the I/O manager away from the IRP, which the stream owns and may just have sent
        // again.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

// Transfers per second with `depth` transfers kept in flight; each benchmark
// iteration moves a batch of 1024 packets.
void BM_BulkIn(benchmark::State& state) {
    Machine machine;
    if (machine.pipe == nullptr) {
        state.SkipWithError("the configuration could not be selected");
        return;
    }
    const int depth = (int)state.range(0);
    constexpr long batch = 1024;
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < depth; ++i) {
        auto stream = std::make_unique<Stream>();
        stream->pdo = machine.pdo;
        stream->pipe = machine.pipe;
        // The IRP goes straight to this device object, so its stack size is enough.
        stream->irp = IoAllocateIrp(machine.pdo->StackSize, FALSE);
        streams.push_back(std::move(stream));
    }
    std::atomic<long> budget;
    std::atomic<long> completed{0};
    std::atomic<int> running;
    KEVENT allDone;
    bool failed = false;
    auto start = Clock::now();
    for (auto _ : state) {
        // The counts and the event must be ready before the first Send, as completions can arrive
        // while the loop is still sending. Setting running to the full depth at once keeps an
        // early finisher from signalling too soon.
        budget = batch;
        running = depth;
        KeInitializeEvent(&allDone, NotificationEvent, FALSE);
        for (auto& stream : streams) {
            stream->budget = &budget;
            stream->completed = &completed;
            stream->running = &running;
            stream->allDone = &allDone;
            stream->Send();
        }
        KeWaitForSingleObject(&allDone, Executive, KernelMode, FALSE, NULL);
        for (auto& stream : streams) failed |= stream->failed;
    }
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The IRPs can be freed here because each iteration waited for all streams to stop.
    for (auto& stream : streams) IoFreeIrp(stream->irp);
    if (failed) state.SkipWithError("a transfer failed");
    // Uses the counted completions, not the batch size: the first sends come on top of 1023
    // resends, so depth 1 moves 1024 transfers an iteration and depth 32 moves 1055.
    const double transfers = (double)completed.load();
    state.SetItemsProcessed((int64_t)transfers);
    state.SetBytesProcessed((int64_t)(transfers * PacketSize));
    // Elapsed time per completed transfer, not the latency of one: with 32 in flight, each takes
    // roughly 32 times as long.
    state.counters["us_per_transfer"] = elapsed / transfers;
}
// Real time is used because much of the work happens on other threads while this one waits.
BENCHMARK(BM_BulkIn)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// One synchronous transfer at a time from a passive-level thread, as a driver's
// synchronous path sends it: the full trip including the waiter's wake-up.
void BM_BulkInSynchronous(benchmark::State& state) {
    Machine machine;
    if (machine.pipe == nullptr) {
        state.SkipWithError("the configuration could not be selected");
        return;
    }
    std::vector<UCHAR> buffer(PacketSize);
    URB urb;
    bool failed = false;
    auto start = Clock::now();
    for (auto _ : state) {
        UsbBuildInterruptOrBulkTransferRequest(&urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                               machine.pipe, buffer.data(), NULL, PacketSize,
                                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
        // A failure does not end the loop; it is remembered and reported once after it.
        failed |= SendAndWait(machine.pdo, &urb) != STATUS_SUCCESS;
    }
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (failed) state.SkipWithError("a transfer failed");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * PacketSize);
    state.counters["us_per_transfer"] = elapsed / (double)state.iterations();
}
BENCHMARK(BM_BulkInSynchronous)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Waits in its own destructor, so requests finish while the derived object still exists.
// OnUrbComplete is empty because TransportRun::Callback takes the results.
class BenchUsbDevice final : public CUsbDevice {
public:
    ~BenchUsbDevice() override { WaitForOutstandingRequests(); }
    VOID OnUrbComplete(NTSTATUS, PURB, TransferContext*) override {}
};

// Transfers kept in flight through CUsbDevice::SubmitTransfer, each resubmitted
// from its callback until the shared budget is spent.
struct TransportRun {
    struct Slot {
        TransportRun* run;
        UCHAR buffer[PacketSize];
    };

    // The slot is the callback's context and must stay in place until the callback has run.
    // Callers treat a failing status as a transfer that will get no callback.
    NTSTATUS Submit(Slot& slot) {
        return device->SubmitTransfer(pipe, slot.buffer, PacketSize, USBD_TRANSFER_DIRECTION_IN, Callback, &slot);
    }
    static VOID Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
        auto* slot = static_cast<Slot*>(context);
        TransportRun* run = slot->run;
        if (!NT_SUCCESS(status) || bytes != PacketSize) run->failed = true;
        run->completed.fetch_add(1);
        // The order matters: a failed run spends no budget, and a slot resubmits only while budget
        // is left. After a successful Submit the slot may already be in another callback, so this
        // one returns at once. A refused Submit falls through and retires the slot.
        if (!run->failed && run->budget.fetch_sub(1) > 1 && NT_SUCCESS(run->Submit(*slot))) return;
        if (run->running.fetch_sub(1) == 1) KeSetEvent(&run->allDone, IO_NO_INCREMENT, FALSE);
    }

    CUsbDevice* device = nullptr;
    PUSBD_PIPE_INFORMATION pipe = nullptr;
    // Sized once before the first Submit; resizing it later would move buffers and contexts that
    // transfers point to.
    std::vector<Slot> slots;
    std::atomic<long> budget{0};
    std::atomic<long> completed{0};
    std::atomic<int> running{0};
    // Shared by all slots, so one failure stops the whole run, unlike Stream::failed.
    std::atomic<bool> failed{false};
    KEVENT allDone;
};

// The same bulk IN stream as BM_BulkIn, `depth` transfers in flight, sent
// through the driver's transport.
void BM_TransportBulkIn(benchmark::State& state) {
    Machine machine;
    // Declared after the machine so that it is destroyed first, while the bus still exists.
    BenchUsbDevice device;
    const int depth = (int)state.range(0);
    PUSBD_PIPE_INFORMATION pipe = nullptr;
    if (NT_SUCCESS(device.Initialize(machine.pdo, (ULONG)depth))) {
        PUSB_CONFIGURATION_DESCRIPTOR config = device.GetConfigurationDescriptor();
        USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptor(config, 0, 0), NULL}, {NULL, NULL}};
        // The transport selects the configuration itself and looks up its own pipe, so
        // machine.pipe is not used here. A failure at any step leaves pipe null, and the one check
        // below covers them all.
        if (list[0].InterfaceDescriptor != NULL && NT_SUCCESS(device.SelectConfiguration(list, 1)))
            pipe = device.FindPipe(0x81);
    }
    if (pipe == nullptr) {
        state.SkipWithError("the transport could not be started");
        return;
    }
    constexpr long batch = 1024;
    TransportRun run;
    run.device = &device;
    run.pipe = pipe;
    run.slots.resize(depth);
    for (auto& slot : run.slots) slot.run = &run;
    auto start = Clock::now();
    for (auto _ : state) {
        run.budget = batch;
        run.running = depth;
        KeInitializeEvent(&run.allDone, NotificationEvent, FALSE);
        for (auto& slot : run.slots) {
            if (!NT_SUCCESS(run.Submit(slot))) {
                run.failed = true;
                // A refused slot gets no callback, so its share of the running count is given back
                // here; otherwise the wait below would never end.
                if (run.running.fetch_sub(1) == 1) KeSetEvent(&run.allDone, IO_NO_INCREMENT, FALSE);
            }
        }
        KeWaitForSingleObject(&run.allDone, Executive, KernelMode, FALSE, NULL);
        if (run.failed) break;
    }
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The event is set from inside a callback, so the transport may still be finishing that
    // request. Waiting here keeps run alive until it is done; run is destroyed before the device.
    device.WaitForOutstandingRequests();
    if (run.failed) state.SkipWithError("a transfer failed");
    const double transfers = (double)run.completed.load();
    state.SetItemsProcessed((int64_t)transfers);
    state.SetBytesProcessed((int64_t)(transfers * PacketSize));
    // No transfer completes if every first Submit was refused, hence the guard against dividing by
    // zero.
    state.counters["us_per_transfer"] = transfers > 0 ? elapsed / transfers : 0.0;
}
BENCHMARK(BM_TransportBulkIn)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
