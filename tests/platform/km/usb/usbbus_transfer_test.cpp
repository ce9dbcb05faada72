// Bulk and interrupt transfers: where and how they complete, short and stalled
// transfers, halts and resets, aborts, cancellation, unplugging, and the
// verifier's check on spin locks held across the call.
#include "usbtestsupport.h"

#include <atomic>
#include <cstring>

namespace usbtest {
namespace {

// Each test starts with a configured device and two pipe handles, one per direction, and steers
// the fake device: it can answer at once, hold transfers, stall, cut them short or finish them on
// a later service call. Read and PipeRequest wait for their result, while AsyncUrb leaves the
// transfer in flight so that a test can cancel, abort or unplug meanwhile. Later tests send their
// own IRPs with completion routines to observe nesting and order, and the last two build on
// BusTest because they need several ports or their own device.
class TransferTest : public OneDeviceTest {
protected:
    void SetUp() override {
        OneDeviceTest::SetUp();
        PlugDevice(0x3333, SimpleConfiguration());
        selection = Select(pdo);
        // The endpoint lookups that follow depend on a configured device, so a failed selection
        // ends the setup here. Bit 7 of an endpoint address means IN: 0x81 and 0x01 are endpoint 1
        // in its two directions.
        ASSERT_EQ(selection->status, STATUS_SUCCESS);
        in = selection->PipeFor(0x81);
        out = selection->PipeFor(0x01);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        // The selection is released before the base class tears down what it was made on.
        selection.reset();
        OneDeviceTest::TearDown();
    }
    // The URB lives on this stack frame, which works because SendUrb waits for completion. The
    // copy in result is taken afterwards, so it carries the final status and length. Passing 0 as
    // flags turns a short read into an error.
    NTSTATUS Read(Bytes* buffer, ULONG flags = USBD_SHORT_TRANSFER_OK, URB* result = nullptr) {
        URB urb;
        BuildBulk(&urb, in, buffer->data(), (ULONG)buffer->size(), USBD_TRANSFER_DIRECTION_IN | flags);
        NTSTATUS status = SendUrb(pdo, &urb);
        if (result != nullptr) *result = urb;
        return status;
    }
    NTSTATUS PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
        URB urb;
        BuildPipeRequest(&urb, function, pipe);
        return SendUrb(pdo, &urb);
    }
    std::unique_ptr<Selection> selection;
    USBD_PIPE_HANDLE in = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
};

TEST_F(TransferTest, BulkInCompletesLaterOnTheBusThreadAtDispatchLevel) {
    Bytes buffer(1024, 0);
    AsyncUrb transfer(pdo);
    BuildBulk(&transfer.urb, in, buffer.data(), 1024, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    transfer.Send();
    ASSERT_TRUE(transfer.Wait());
    EXPECT_EQ(transfer.returned, STATUS_PENDING);
    EXPECT_FALSE(transfer.completedInsideCall);
    EXPECT_NE(transfer.thread, std::this_thread::get_id());
    EXPECT_EQ(transfer.irql, DISPATCH_LEVEL);
    EXPECT_EQ(transfer.status, STATUS_SUCCESS);
    EXPECT_EQ(transfer.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 1024u);
    // Byte i of the fake data is i + 0x81, cut to eight bits. The last one is 1023 + 129 = 1152,
    // which leaves 128, or 0x80.
    EXPECT_EQ(buffer[0], 0x81);
    EXPECT_EQ(buffer[1023], (UCHAR)(1023 + 0x81));
    EXPECT_FALSE(device->CalledOffBusThread());
}

TEST_F(TransferTest, BulkOutReachesTheDeviceFromBufferOrMdl) {
    Bytes data = {1, 2, 3, 4, 5};
    URB urb;
    BuildBulk(&urb, out, data.data(), (ULONG)data.size(), 0);
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);

    // MmBuildMdlForNonPagedPool requires a buffer from nonpaged pool, so a stack or heap buffer
    // would not do here.
    auto* memory = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 3, 'tseT'));
    memcpy(memory, "\x07\x08\x09", 3);
    PMDL mdl = IoAllocateMdl(memory, 3, FALSE, FALSE, NULL);
    MmBuildMdlForNonPagedPool(mdl);
    BuildBulk(&urb, out, NULL, 3, 0);
    // BuildBulk has no MDL parameter, so the MDL is set after it; with a NULL buffer the MDL is
    // the sole source of the data.
    urb.UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
    ASSERT_EQ(SendUrb(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
    EXPECT_EQ(device->OutData(), (std::vector<Bytes>{data, {7, 8, 9}}));
    // The MDL describes the pool block, so it goes first and the memory after it.
    IoFreeMdl(mdl);
    ExFreePoolWithTag(memory, 'tseT');
}

TEST_F(TransferTest, InlineModeCompletesInsideTheCallUnlessTheDeviceHoldsTheTransfer) {
    bus->SetInlineCompletion(true);
    Bytes buffer(64, 0);
    AsyncUrb now(pdo);
    BuildBulk(&now.urb, in, buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    now.Send();
    // With inline completion the caller gets the final status instead of STATUS_PENDING, on its
    // own thread, but the completion still runs at DISPATCH_LEVEL as it does on the bus thread.
    EXPECT_EQ(now.returned, STATUS_SUCCESS);
    EXPECT_TRUE(now.completedInsideCall);
    EXPECT_EQ(now.thread, std::this_thread::get_id());
    EXPECT_EQ(now.irql, DISPATCH_LEVEL);

    // From here on the device keeps transfers until CompleteHeld is called, so even inline mode
    // has to return STATUS_PENDING.
    device->SetTransferMode(true);
    AsyncUrb later(pdo);
    BuildBulk(&later.urb, in, buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    later.Send();
    EXPECT_EQ(later.returned, STATUS_PENDING);
    EXPECT_FALSE(later.Completed());
    // Finishes one held transfer with 10 of its 64 bytes. That counts as success because the URB
    // allows short transfers.
    OnBusThread([&] { device->CompleteHeld(1, USBD_STATUS_SUCCESS, 10); });
    ASSERT_TRUE(later.Wait());
    EXPECT_EQ(later.status, STATUS_SUCCESS);
    EXPECT_EQ(later.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
}

struct ShortCase {
    const char* name;
    ULONG flags;
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};

class ShortTransferTest : public TransferTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortTransferTest, ShortInFailsUnlessAllowed) {
    // The device now delivers 100 bytes for the 1024 asked for, which makes the read short.
    device->SetTransferMode(false, 100);
    Bytes buffer(1024, 0);
    URB urb;
    EXPECT_EQ(Read(&buffer, GetParam().flags, &urb), GetParam().status);
    EXPECT_EQ(urb.UrbHeader.Status, GetParam().usbdStatus);
    // The length reports what really arrived, even when the short read is failed.
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ShortTransferTest,
    ::testing::Values(ShortCase{"Allowed", USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
                      ShortCase{"NotAllowed", 0, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// A stall leaves two separate states behind, one in the device and one in the host's view of the
// pipe. Each request clears one or both, and the two flags say which.
struct ResetCase {
    const char* name;
    USHORT function;
    bool clearsDeviceStall;  // sends CLEAR_FEATURE(ENDPOINT_HALT)
    bool clearsHostHalt;
};

class HaltTest : public TransferTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(HaltTest, StallHaltsTheEndpointUntilThePipeIsReset) {
    const ResetCase& c = GetParam();
    Bytes buffer(512);
    URB urb;
    device->SetTransferMode(false, ~0u, USBD_STATUS_STALL_PID);
    EXPECT_EQ(Read(&buffer, USBD_SHORT_TRANSFER_OK, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);

    // The device answers normally again, so a failure of the next read can only come from the halt
    // kept by the bus.
    device->SetTransferMode(false);
    size_t submits = device->Submits();
    EXPECT_EQ(Read(&buffer, USBD_SHORT_TRANSFER_OK, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(device->Submits(), submits);  // never reached the device
    // The other endpoint is not halted.
    URB write;
    BuildBulk(&write, out, buffer.data(), 8, 0);
    EXPECT_EQ(SendUrb(pdo, &write), STATUS_SUCCESS);

    size_t setups = device->Setups().size();
    ASSERT_EQ(PipeRequest(c.function, in), STATUS_SUCCESS);
    auto seen = device->Setups();
    // A request that clears the device's stall costs exactly one control transfer, and ResetPipe
    // must cost none.
    ASSERT_EQ(seen.size(), setups + (c.clearsDeviceStall ? 1 : 0));
    if (c.clearsDeviceStall) {
        // Request type 0x02 is a standard host-to-device request aimed at an endpoint. wIndex
        // carries the endpoint address 0x81, and there is no data stage.
        USB_DEFAULT_PIPE_SETUP_PACKET expected = {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x81, 0};
        EXPECT_EQ(memcmp(&seen.back().setup, &expected, sizeof expected), 0);
    }
    // ClearStall alone leaves the host's halt in place, so the read still fails although the
    // device would answer. The other two lift the halt and the read succeeds.
    EXPECT_EQ(Read(&buffer), c.clearsHostHalt ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

INSTANTIATE_TEST_SUITE_P(Resets, HaltTest,
                         ::testing::Values(ResetCase{"ResetAndClearStall", URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                                     true, true},
                                           ResetCase{"ResetPipe", URB_FUNCTION_SYNC_RESET_PIPE, false, true},
                                           ResetCase{"ClearStall", URB_FUNCTION_SYNC_CLEAR_STALL, true, false}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

TEST_F(TransferTest, AbortCompletesEveryTransferOfThePipeBeforeItself) {
    device->SetTransferMode(true);
    // Four slots of 512 bytes: three for the reads and the last for the write on the other pipe.
    Bytes buffer(4 * 512);
    std::vector<std::unique_ptr<AsyncUrb>> reads;
    for (int i = 0; i < 3; ++i) {
        reads.push_back(std::make_unique<AsyncUrb>(pdo));
        BuildBulk(&reads.back()->urb, in, buffer.data() + i * 512, 512, USBD_TRANSFER_DIRECTION_IN);
        reads.back()->Send();
    }
    AsyncUrb write(pdo);
    BuildBulk(&write.urb, out, buffer.data() + 3 * 512, 512, 0);
    write.Send();

    ASSERT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, in), STATUS_SUCCESS);
    for (auto& read : reads) {
        // Completed() is used rather than Wait(), because waiting would hide an abort that
        // returned before its transfers had ended.
        EXPECT_TRUE(read->Completed());  // already, before the abort itself
        EXPECT_EQ(read->status, STATUS_CANCELLED);
        EXPECT_EQ(read->urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_FALSE(write.Completed());
    // The device was told to abort endpoint 0x81 only, which is why the write is still pending.
    EXPECT_EQ(device->Aborts(), (std::vector<UCHAR>{0x81}));

    ASSERT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, out), STATUS_SUCCESS);
    EXPECT_TRUE(write.Completed());
    // A handle that does not belong to the configuration is refused with an error status.
    EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, reinterpret_cast<USBD_PIPE_HANDLE>(0x1234)),
              STATUS_INVALID_PARAMETER);
}

TEST_F(TransferTest, CancelTakesOneTransferBackFromTheDevice) {
    device->SetTransferMode(true);
    Bytes buffer(1024);
    AsyncUrb first(pdo), second(pdo);
    BuildBulk(&first.urb, in, buffer.data(), 512, USBD_TRANSFER_DIRECTION_IN);
    BuildBulk(&second.urb, in, buffer.data() + 512, 512, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    first.Send();
    second.Send();
    first.Cancel();
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.status, STATUS_CANCELLED);
    EXPECT_EQ(first.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(first.irql, DISPATCH_LEVEL);
    // The device was asked once to give up a transfer, and the one it still holds is the second.
    EXPECT_EQ(device->Cancels(), 1u);
    EXPECT_FALSE(second.Completed());
    EXPECT_EQ(device->HeldCount(), 1u);

    OnBusThread([&] { device->CompleteHeld(1, USBD_STATUS_SUCCESS, 512); });
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.status, STATUS_SUCCESS);
}

TEST_F(TransferTest, CancelRacingCompletionFinishesEachTransferExactlyOnce) {
    // Transfers complete on the bus thread while the test cancels them: every
    // one ends once, either way, and nothing is left behind.
    device->CompleteAfterService(std::chrono::microseconds(0));
    // Each of the 100 transfers gets its own 64-byte slice, so they can be in flight together.
    Bytes buffer(64 * 100);
    std::vector<std::unique_ptr<AsyncUrb>> transfers;
    for (int i = 0; i < 100; ++i) {
        transfers.push_back(std::make_unique<AsyncUrb>(pdo));
        BuildBulk(&transfers.back()->urb, in, buffer.data() + i * 64, 64,
                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        transfers.back()->Send();
        // Every second transfer is cancelled right after it is sent, so the cancel may come
        // before, during or after its completion. Both final states are therefore accepted below;
        // the odd ones are left to finish by themselves.
        if (i % 2 == 0) transfers.back()->Cancel();
    }
    for (auto& transfer : transfers) {
        ASSERT_TRUE(transfer->Wait());
        EXPECT_TRUE(transfer->status == STATUS_SUCCESS || transfer->status == STATUS_CANCELLED);
    }
}

TEST_F(TransferTest, UnplugFailsTransfersInFlightAndEveryLaterRequest) {
    device->SetTransferMode(true);
    Bytes buffer(1024);
    AsyncUrb first(pdo), second(pdo);
    BuildBulk(&first.urb, in, buffer.data(), 512, USBD_TRANSFER_DIRECTION_IN);
    BuildBulk(&second.urb, out, buffer.data() + 512, 512, 0);
    first.Send();
    second.Send();
    // Both transfers are held by the device at this moment, one per direction, so nothing but the
    // unplug can end them.
    bus->Unplug(port);
    for (AsyncUrb* transfer : {&first, &second}) {
        ASSERT_TRUE(transfer->Wait());
        EXPECT_EQ(transfer->status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(transfer->urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    // These counters are taken after the unplug. If they stay the same, the bulk read and the
    // class request below were turned away by the bus without reaching the device.
    size_t submits = device->Submits();
    size_t setups = device->Setups().size();
    URB urb;
    EXPECT_EQ(Read(&buffer, USBD_SHORT_TRANSFER_OK, &urb), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    BuildClassOrVendor(&urb, URB_FUNCTION_CLASS_INTERFACE, 0, 1, 0, 0, buffer.data(), 1);
    EXPECT_EQ(SendUrb(pdo, &urb), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(device->Submits(), submits);
    EXPECT_EQ(device->Setups().size(), setups);
}

TEST_F(TransferTest, DeviceCompletesOnALaterServiceCall) {
    // The device finishes the transfer no sooner than a service call about 2 ms on, and the test
    // itself never prompts it. A bus that stopped calling the device would make the wait below
    // fail.
    device->CompleteAfterService(std::chrono::milliseconds(2));
    Bytes buffer(256);
    AsyncUrb transfer(pdo);
    BuildBulk(&transfer.urb, in, buffer.data(), 256, USBD_TRANSFER_DIRECTION_IN);
    transfer.Send();
    EXPECT_EQ(transfer.returned, STATUS_PENDING);
    ASSERT_TRUE(transfer.Wait());  // nobody but the bus's own schedule completes it
    EXPECT_EQ(transfer.status, STATUS_SUCCESS);
    EXPECT_EQ(transfer.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 256u);
}

// Sends a bulk-in URB on the IRP, with the completion routine on it.
void SendBulkIn(PDEVICE_OBJECT pdo, PIRP irp, URB* urb, USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length,
                PIO_COMPLETION_ROUTINE routine, PVOID context) {
    BuildBulk(urb, pipe, buffer, length, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    // The URB travels in the next stack location, the one the PDO's driver will see as its current
    // one. It has to be filled in again for each send, also when the IRP is reused.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    // The three TRUE values ask for the routine on success, error and cancellation. Leaving one
    // out could keep a waiter from ever being signalled.
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
}

// A transfer resubmitted from its own completion routine, as a streaming loop
// does: the bus must never complete it inside the IoCallDriver that sent it.
struct Chain {
    PDEVICE_OBJECT pdo;
    PIRP irp;
    URB urb;
    UCHAR buffer[64];
    USBD_PIPE_HANDLE pipe;
    int left;
    // Counts the completion routines currently running for this chain, and deepest keeps the
    // highest value seen. A completion inside the nested IoCallDriver would start before the outer
    // routine has decremented depth, and so raise it to 2.
    std::atomic<int> depth{0};
    std::atomic<int> deepest{0};
    KEVENT done;

    void Send() { SendBulkIn(pdo, irp, &urb, pipe, buffer, sizeof buffer, Completion, this); }
    static NTSTATUS Completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* chain = static_cast<Chain*>(context);
        int depth = ++chain->depth;
        chain->deepest = std::max(chain->deepest.load(), depth);
        // left drops only after a success, so a failed transfer ends the chain with left above
        // zero. With left at 500 the routine runs 500 times: the first 499 resubmit, and the last
        // takes left to 0 and signals.
        const bool again = NT_SUCCESS(irp->IoStatus.Status) && --chain->left > 0;
        if (again) {
            // Resets the IRP so that it can be sent again; Send then fills in the stack location
            // and the completion routine anew.
            IoReuseIrp(irp, STATUS_SUCCESS);
            chain->Send();
        }
        --chain->depth;
        // The waiter frees the chain once the event is set: touch it no more.
        if (!again) KeSetEvent(&chain->done, IO_NO_INCREMENT, FALSE);
        // Tells the I/O manager to leave the IRP alone. It belongs to the chain, and may already
        // be on its way again when this routine returns.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(TransferTest, ResubmittingFromTheCompletionRoutineNeverNests) {
    Chain chain;
    chain.pdo = pdo;
    // The IRP needs as many stack locations as the target device object asks for.
    chain.irp = IoAllocateIrp(pdo->StackSize, FALSE);
    chain.pipe = in;
    chain.left = 500;
    KeInitializeEvent(&chain.done, NotificationEvent, FALSE);
    chain.Send();
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counts units of 100 ns, so this is 60 seconds.
    timeout.QuadPart = -600000000LL;
    ASSERT_EQ(KeWaitForSingleObject(&chain.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(chain.left, 0);
    EXPECT_EQ(chain.deepest.load(), 1);
    IoFreeIrp(chain.irp);
}

TEST_F(TransferTest, ManyThreadsSubmittingAtOnceAllComplete) {
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each worker has its own buffer and URB and shares just the device object and the pipes.
        // Threads 0 and 2 read while 1 and 3 write.
        workers.emplace_back([&, t] {
            Bytes buffer(512);
            for (int i = 0; i < perThread; ++i) {
                URB urb;
                if (t % 2 == 0)
                    BuildBulk(&urb, in, buffer.data(), 512, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
                else
                    BuildBulk(&urb, out, buffer.data(), 512, 0);
                if (SendUrb(pdo, &urb) != STATUS_SUCCESS) ++failures;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads times 200 requests make 800 submissions, so none was lost or sent twice.
    EXPECT_EQ(device->Submits(), (size_t)threads * perThread);
}

TEST_F(TransferTest, SpinLockHeldAcrossTheCallStopsTheMachine) {
    // The bus has a thread of its own, and the threadsafe style runs the death test in a freshly
    // started process instead of relying on a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Bytes buffer(64);
            AsyncUrb transfer(pdo);
            BuildBulk(&transfer.urb, in, buffer.data(), 64, USBD_TRANSFER_DIRECTION_IN);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            transfer.Send();
        },
        "SPIN_LOCK_HELD_ACROSS_CALL_DOWN");
}

// A read that notes, in the order the bus completes them, which port it was
// sent to (the bus thread completes one request at a time).
struct PortRead {
    PIRP irp = nullptr;
    URB urb{};
    UCHAR buffer[64]{};
    int port = 0;
    // Shared by all reads of the test and written without a lock. This holds because completions
    // run one at a time, and the test looks at it only after waiting for each read.
    std::vector<int>* order = nullptr;
    KEVENT done;

    void Send(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        SendBulkIn(pdo, irp, &urb, pipe, buffer, sizeof buffer, Completion, this);
    }
    bool Wait() {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -600000000LL;
        return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
    }
    static NTSTATUS Completion(PDEVICE_OBJECT, PIRP, PVOID context) {
        auto* read = static_cast<PortRead*>(context);
        // The port is recorded before the event is set, so a waiter that has seen the event also
        // sees the entry.
        read->order->push_back(read->port);
        KeSetEvent(&read->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The completion routine kept the IRP from the I/O manager, so it is freed here. It stays null
    // for a read that was never sent.
    ~PortRead() {
        if (irp != nullptr) IoFreeIrp(irp);
    }
};

// Devices of one clock finish their transfers at the same moments: when one
// late pass of the bus finishes several of each, a driver counting them on
// another processor never sees one device a whole burst ahead of the other.
TEST_F(BusTest, TransfersOfSeveralPortsFinishedInOnePassCompleteInTurn) {
    constexpr int kPorts = 2, kReads = 4;
    std::vector<std::shared_ptr<FakeDevice>> devices;
    std::vector<std::unique_ptr<Selection>> selections;
    std::vector<int> order;
    PortRead reads[kPorts][kReads];
    for (int index = 0; index < kPorts; index++) {
        devices.push_back(
            std::make_shared<FakeDevice>(DeviceDescriptor(0x1111, (USHORT)(0x5000 + index)), SimpleConfiguration()));
        // Held transfers let all eight reads queue up before the first of them can finish.
        devices.back()->SetTransferMode(true);
        PDEVICE_OBJECT pdo = Pdo(Plug(devices.back()));
        selections.push_back(Select(pdo));
        ASSERT_EQ(selections.back()->status, STATUS_SUCCESS);
        for (PortRead& read : reads[index]) {
            read.port = index;
            read.order = &order;
            read.Send(pdo, selections.back()->PipeFor(0x81));
        }
    }
    // After the submissions, in one pass: every device finishes all it holds.
    OnBusThread([&] {
        // The first device finishes its four transfers before the second starts, so a bus that
        // completed them in this plain order would give 0,0,0,0,1,1,1,1.
        for (auto& device : devices) device->CompleteHeld(kReads, USBD_STATUS_SUCCESS, 8);
    });
    for (auto& port : reads)
        for (PortRead& read : port) ASSERT_TRUE(read.Wait());
    ASSERT_EQ(order.size(), (size_t)(kPorts * kReads));
    int completed[kPorts] = {};
    for (int port : order) {
        completed[port]++;
        // Taking turns, 0,1,0,1, keeps the difference at 1, 0, 1, 0. Two completions in a row from
        // one port at the start would make it 2 and fail.
        EXPECT_LE(std::abs(completed[0] - completed[1]), 1) << "after " << completed[0] + completed[1];
    }
}

// A device that keeps time by its Service calls: a transfer completes a fixed
// span of the device's own time after the Service call that first saw it.
class ClockedDevice final : public FakeDevice {
public:
    explicit ClockedDevice(std::chrono::milliseconds span)
        : FakeDevice(DeviceDescriptor(0x1111, 0x4444), SimpleConfiguration()), span_(span) {}
    void Submit(simkm::usb::Transfer* transfer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The maximum time marks a transfer that no Service call has seen yet, so its span has not
        // begun.
        pending_.push_back({transfer, simkm::usb::Clock::time_point::max()});
    }
    // Returns the time of the next transfer due, or the maximum when none is waiting. With a span
    // of 20 ms, a transfer first seen at 100 ms is due at 120: that call returns 120, and a call
    // at 120 or later completes it.
    simkm::usb::Clock::time_point Service(simkm::usb::Clock::time_point now) override {
        std::vector<simkm::usb::Transfer*> due;
        simkm::usb::Clock::time_point next = simkm::usb::Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second == simkm::usb::Clock::time_point::max()) it->second = now + span_;
                if (it->second <= now) {
                    due.push_back(it->first);
                    it = pending_.erase(it);
                } else {
                    next = std::min(next, it->second);
                    ++it;
                }
            }
        }
        // Runs after the lock is released: completing a transfer can lead to a new Submit, which
        // takes the same non-recursive mutex.
        for (simkm::usb::Transfer* transfer : due) transfer->Complete(USBD_STATUS_SUCCESS, transfer->Length());
        return next;
    }

private:
    std::chrono::milliseconds span_;
    std::mutex mutex_;
    std::vector<std::pair<simkm::usb::Transfer*, simkm::usb::Clock::time_point>> pending_;
};

// A port whose device time runs at a quarter of real time: 20 ms of the
// device's time take at least 80 ms of real time.
TEST_F(BusTest, APortsDeviceTimeRunsAtItsScale) {
    for (double scale : {1.0, 0.25}) {
        SCOPED_TRACE(scale);
        auto device = std::make_shared<ClockedDevice>(std::chrono::milliseconds(20));
        simkm::usb::PortOptions options;
        options.timeScale = scale;
        simkm::usb::PortId port = Plug(device, options);
        PDEVICE_OBJECT pdo = Pdo(port);
        std::unique_ptr<Selection> selection = Select(pdo);
        ASSERT_EQ(selection->status, STATUS_SUCCESS);
        Bytes buffer(64);
        AsyncUrb transfer(pdo);
        BuildBulk(&transfer.urb, selection->PipeFor(0x81), buffer.data(), 64,
                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        // The clock starts before the send, so the measured time cannot come out shorter than the
        // transfer really took.
        const auto start = std::chrono::steady_clock::now();
        transfer.Send();
        ASSERT_TRUE(transfer.Wait());
        const std::chrono::duration<double, std::milli> taken = std::chrono::steady_clock::now() - start;
        // The limits are 20 / 1.0 = 20 ms and 20 / 0.25 = 80 ms. There is no upper limit, since
        // scheduling can add delay.
        EXPECT_GE(taken.count(), 20 / scale);
        EXPECT_EQ(transfer.status, STATUS_SUCCESS);
        // The selection is released while the port is still plugged in, and the port is freed for
        // the next scale.
        selection.reset();
        bus->Unplug(port);
    }
}

}  // namespace
}  // namespace usbtest
