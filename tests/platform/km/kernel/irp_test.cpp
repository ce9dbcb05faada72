// IRPs through a three-device stack: completion order and routines, pending,
// threaded requests, cancellation and the verifier's IRP rules.
#include <simkm/pool.h>
#include <simkm/verifier.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// The state behind one device of the stack. The lower device is NULL for the bottom one, and the
// handler belongs to the fixture, which keeps it alive for as long as the device.
struct Extension {
    const char* name;
    PDEVICE_OBJECT lower;
    Handler* handler;
};

Extension* Ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Every request to a test device arrives here and goes on to the handler in that device's
// extension. One driver can so play three different roles, and a test changes a role by replacing
// a handler.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) { return (*Ext(device)->handler)(device, irp); }

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = Dispatch;
    return STATUS_SUCCESS;
}

// The status block is filled before IoCompleteRequest, because afterwards the IRP may already be
// freed. For the same reason the result comes from the parameter and not from the IRP.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

struct RoutineCall {
    std::string who;
    PDEVICE_OBJECT device;
    // The flag as the routine found it on entry, before it marked the IRP itself.
    bool pendingReturned;
};

// Builds a stack of top over mid over bottom. By default the two upper devices pass requests down
// and the bottom completes them with success, so a test replaces only the handlers it is about.
// Routines that use Logged leave their calls in calls_ in the order in which they ran.
class Irps : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(simkm::LoadDriver("irptest", Entry, &driver_), STATUS_SUCCESS);
        bottom_ = Create("bottom", NULL);
        mid_ = Create("mid", bottom_);
        top_ = Create("top", mid_);
        Handle(bottom_, [](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, STATUS_SUCCESS); });
        Handle(mid_, PassDown);
        Handle(top_, PassDown);
    }
    // The upper devices are detached from the top downwards before any device is deleted, and the
    // driver is unloaded after its last device is gone.
    void TearDown() override {
        for (PDEVICE_OBJECT d : {top_, mid_}) IoDetachDevice(Ext(d)->lower);
        for (PDEVICE_OBJECT d : {top_, mid_, bottom_}) IoDeleteDevice(d);
        simkm::UnloadDriver(driver_);
        KernelTest::TearDown();
    }

    // Creates a device and, if below is given, attaches it on top. IoAttachDeviceToDeviceStack
    // answers the device it was attached to, which is kept as the target for forwarding.
    PDEVICE_OBJECT Create(const char* name, PDEVICE_OBJECT below) {
        PDEVICE_OBJECT device;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Extension), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        // Each handler is allocated separately so that the pointer in the extension stays valid
        // when the vector grows.
        handlers_.emplace_back(new Handler);
        *Ext(device) = {name, below ? IoAttachDeviceToDeviceStack(device, below) : NULL, handlers_.back().get()};
        // The I/O manager clears this flag only for devices created in the driver's entry routine.
        // This one is created later, so the flag is cleared by hand.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    // Assigns into the existing handler object, so the pointer in the extension does not change.
    void Handle(PDEVICE_OBJECT device, Handler handler) { *Ext(device)->handler = std::move(handler); }

    // Skipping makes the lower device use this device's own stack location. This level therefore
    // sets no completion routine and does not appear in the log.
    static NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(Ext(device)->lower, irp);
    }

    // Forwards with a completion routine that logs and answers result.
    Handler ForwardLogged(NTSTATUS result = STATUS_SUCCESS) {
        return [this, result](PDEVICE_OBJECT device, PIRP irp) {
            // The lower device needs a location of its own here, because the completion routine is
            // stored in the next location and would be lost if this one were skipped.
            IoCopyCurrentIrpStackLocationToNext(irp);
            // Stored by device because the routine's context is the fixture, which all levels
            // share.
            routineResult_[device] = result;
            IoSetCompletionRoutine(irp, Logged, this, TRUE, TRUE, TRUE);
            return IoCallDriver(Ext(device)->lower, irp);
        };
    }

    // The completion routine shared by the forwarding devices and the owner of the IRP. The owner
    // has no stack location and so gets a null device, which is how the two are told apart.
    static NTSTATUS Logged(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* self = static_cast<Irps*>(context);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->calls_.push_back({device ? Ext(device)->name : "owner", device, irp->PendingReturned != 0});
        // Ends completion here and leaves the IRP with the test, which frees or reuses it. It
        // comes before the marking below because the owner has no stack location to mark.
        if (!device) return STATUS_MORE_PROCESSING_REQUIRED;
        // A level that sets a routine has to pass the pending mark on itself, or the level above
        // would not see it.
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        return self->routineResult_[device];
    }

    // An IRP from IoAllocateIrp for the top of the stack, with the owner's routine set.
    PIRP OwnedIrp(UCHAR major = IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        // One stack location per device; the owner gets none.
        PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);
        // The IRP has not been sent yet, so the next location is the one that the top device will
        // see as its current one. The owner's routine goes into the same location.
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        IoSetCompletionRoutine(irp, Logged, this, TRUE, TRUE, TRUE);
        return irp;
    }

    // The bottom marks each IRP pending and keeps it in held_ for the test to complete.
    void HoldAtBottom() {
        Handle(bottom_, [this](PDEVICE_OBJECT, PIRP irp) {
            // Marked before the IRP is made available to others, since it may be completed as soon
            // as they have it.
            IoMarkIrpPending(irp);
            held_ = irp;
            return STATUS_PENDING;
        });
    }

    // Copies the names under the lock, because completion routines may run on another thread.
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> names;
        for (auto& c : calls_) names.push_back(c.who);
        return names;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT bottom_ = nullptr, mid_ = nullptr, top_ = nullptr;
    std::vector<std::unique_ptr<Handler>> handlers_;
    std::map<PDEVICE_OBJECT, NTSTATUS> routineResult_;
    std::mutex lock_;
    std::vector<RoutineCall> calls_;
    // The IRP last kept by HoldAtBottom; the test has to complete it before freeing it.
    PIRP held_ = nullptr;
};

// A device's stack size is one more than that of the device it is attached to, giving 1, 2 and 3
// from the bottom up.
TEST_F(Irps, StackSizeGrowsWithEachAttachedDevice) {
    EXPECT_EQ(bottom_->StackSize, 1);
    EXPECT_EQ(mid_->StackSize, 2);
    EXPECT_EQ(top_->StackSize, 3);
    PDEVICE_OBJECT attached = IoGetAttachedDeviceReference(bottom_);
    EXPECT_EQ(attached, top_);
    // Both lookups return a referenced device, and the reference has to be dropped so that the
    // device can be deleted.
    ObDereferenceObject(attached);
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(top_);
    EXPECT_EQ(base, bottom_);
    ObDereferenceObject(base);
}

TEST_F(Irps, AllocatedIrpStartsAboveItsStackLocations) {
    PIRP irp = IoAllocateIrp(3, FALSE);
    EXPECT_EQ(irp->StackCount, 3);
    // An unsent IRP stands one above its highest location, so three locations give 4. The next
    // location is number 3, which is index 2 in the array that directly follows the IRP.
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 2);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("Irp "), 1u);
    IoFreeIrp(irp);
    EXPECT_EQ(simkm::pool::OutstandingAllocations("Irp "), 0u);
}

TEST_F(Irps, CompletionRoutinesRunBottomUpWithTheDeviceOfTheLevelThatSetThem) {
    Handle(mid_, ForwardLogged());
    Handle(top_, ForwardLogged());
    PIRP irp = OwnedIrp();
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
    ASSERT_EQ(Order(), (std::vector<std::string>{"mid", "top", "owner"}));
    EXPECT_EQ(calls_[0].device, mid_);
    EXPECT_EQ(calls_[1].device, top_);
    // The owner's routine runs after the highest location has been left, so there is no device to
    // hand over.
    EXPECT_EQ(calls_[2].device, nullptr);
    IoFreeIrp(irp);
}

// The first completion stops in mid's routine, and top and the owner hear nothing. The second
// IoCompleteRequest resumes above mid, so mid is not called again and the log grows by top and
// owner.
TEST_F(Irps, MoreProcessingRequiredStopsCompletionUntilCompletedAgain) {
    Handle(mid_, ForwardLogged(STATUS_MORE_PROCESSING_REQUIRED));
    Handle(top_, ForwardLogged());
    PIRP irp = OwnedIrp();
    IoCallDriver(top_, irp);
    EXPECT_EQ(Order(), std::vector<std::string>{"mid"});
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // mid finishes its part later
    EXPECT_EQ(Order(), (std::vector<std::string>{"mid", "top", "owner"}));
    IoFreeIrp(irp);
}

// The cancel flag is judged by the IRP's Cancel field and not by its status. The two
// STATUS_CANCELLED cases show this: with the same invoke flags, the routine runs only where Cancel
// was set.
TEST_F(Irps, CompletionRoutineRunsAsItsInvokeFlagsSay) {
    struct Case {
        NTSTATUS status;
        bool cancelled;
        BOOLEAN onSuccess, onError, onCancel;
        bool called;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},         {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},  // a warning is not success
        {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},   {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {STATUS_CANCELLED, false, FALSE, FALSE, TRUE, false},
    };
    for (const Case& c : cases) {
        bool called = false;
        Handle(top_, [&](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID flag) {
                    *static_cast<bool*>(flag) = true;
                    // Lets completion go on to the owner, whose call is expected whether or not
                    // this routine ran.
                    return STATUS_SUCCESS;
                },
                &called, c.onSuccess, c.onError, c.onCancel);
            // Set directly, so the case depends on the field alone and no cancel routine takes
            // part.
            if (c.cancelled) irp->Cancel = TRUE;
            return IoCallDriver(Ext(device)->lower, irp);
        });
        Handle(bottom_, [&](PDEVICE_OBJECT, PIRP irp) { return CompleteWith(irp, c.status); });
        // The log is shared by all cases, and each one expects to find a single call by the owner.
        calls_.clear();
        PIRP irp = OwnedIrp();
        IoCallDriver(top_, irp);
        EXPECT_EQ(called, c.called) << "status 0x" << std::hex << c.status << " cancelled " << c.cancelled;
        EXPECT_EQ(Order(), std::vector<std::string>{"owner"});
        IoFreeIrp(irp);
    }
}

// Mid skips its location, so the bottom marks the very location in which top stored its routine.
// That routine sees PendingReturned and marks top's own location, from which the owner sees it in
// turn.
TEST_F(Irps, PendingTravelsUpToTheOwner) {
    HoldAtBottom();
    Handle(top_, ForwardLogged());  // mid passes down without a routine
    PIRP irp = OwnedIrp();
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
    EXPECT_TRUE(Order().empty());
    // Completed on another thread, as a device would do it. The join makes it valid to read calls_
    // without the lock afterwards.
    std::thread([&] { CompleteWith(held_, STATUS_SUCCESS); }).join();
    ASSERT_EQ(Order(), (std::vector<std::string>{"top", "owner"}));
    EXPECT_TRUE(calls_[0].pendingReturned) << "mid had no routine, so the bottom's mark reaches top";
    EXPECT_TRUE(calls_[1].pendingReturned) << "top's routine marked the IRP pending again";
    IoFreeIrp(irp);
}

TEST_F(Irps, SetCompletionRoutineExCallsTheRoutineAndFreesItsRecord) {
    bool called = false;
    Handle(top_, [&](PDEVICE_OBJECT device, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        // Unlike the plain call this one can fail, because it allocates a record that holds the
        // routine and its context.
        EXPECT_EQ(IoSetCompletionRoutineEx(
                      device, irp,
                      [](PDEVICE_OBJECT, PIRP, PVOID flag) {
                          *static_cast<bool*>(flag) = true;
                          return STATUS_SUCCESS;
                      },
                      &called, TRUE, TRUE, TRUE),
                  STATUS_SUCCESS);
        return IoCallDriver(Ext(device)->lower, irp);
    });
    PIRP irp = OwnedIrp();
    IoCallDriver(top_, irp);
    EXPECT_TRUE(called);
    // The record has to be gone once the routine was called, although the IRP itself still exists.
    EXPECT_EQ(simkm::pool::OutstandingAllocations("IoCx"), 0u);
    IoFreeIrp(irp);
}

TEST_F(Irps, ReusedIrpCanBeSentAgain) {
    PIRP irp = OwnedIrp();
    UCHAR flags = irp->AllocationFlags;
    IoCallDriver(top_, irp);
    // Possible because the owner's routine kept the IRP. Reuse resets the status and the stack
    // position but keeps the allocation flags, which say how the IRP must be freed later.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->AllocationFlags, flags);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    // Reuse has cleared the stack locations, so the major function and the owner's routine are set
    // again before the second send.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetCompletionRoutine(irp, Logged, this, TRUE, TRUE, TRUE);
    IoCallDriver(top_, irp);
    EXPECT_EQ(Order(), (std::vector<std::string>{"owner", "owner"}));
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Requests the I/O manager builds and finishes itself
// ---------------------------------------------------------------------------
struct IoctlCase {
    ULONG method;
    // Chooses between the internal and the ordinary device control major function.
    bool internal;
};

// The bottom finds its buffers where the transfer method puts them, checks the input and writes an
// answer. The caller then checks what came back and that the I/O manager has freed the IRP, its
// MDLs and its buffers.
TEST_F(Irps, DeviceControlRequestPassesBuffersAsItsMethodSays) {
    for (IoctlCase c : {IoctlCase{METHOD_BUFFERED, false}, IoctlCase{METHOD_IN_DIRECT, false},
                        IoctlCase{METHOD_OUT_DIRECT, true}, IoctlCase{METHOD_NEITHER, true}}) {
        SCOPED_TRACE("method " + std::to_string(c.method));
        const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, c.method, FILE_ANY_ACCESS);
        char input[8] = "request";
        char output[16] = "...............";
        Handle(bottom_, [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(sp->MajorFunction, c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, code);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, sizeof input);
            EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, sizeof output);
            char* in;
            char* out;
            // METHOD_NEITHER hands over the caller's own pointers. The other methods put the input
            // into the system buffer; the output is that same buffer for METHOD_BUFFERED and the
            // memory described by the MDL for the direct methods.
            if (c.method == METHOD_NEITHER) {
                in = static_cast<char*>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
                out = static_cast<char*>(irp->UserBuffer);
            } else {
                in = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
                out = c.method == METHOD_BUFFERED
                          ? in
                          : static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            }
            EXPECT_STREQ(in, "request");
            if (c.method == METHOD_BUFFERED) {
                EXPECT_NE(in, input) << "buffered input is a copy";
            }
            // Comes after the input checks because input and output share one buffer with
            // METHOD_BUFFERED. Six bytes are written without a terminating null, so the caller's
            // nine remaining dots must survive.
            memcpy(out, "answer", 6);
            return CompleteWith(irp, STATUS_SUCCESS, 6);
        });
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildDeviceIoControlRequest(code, top_, input, sizeof input, output, sizeof output, c.internal,
                                                 &event, &iosb);
        ASSERT_NE(irp, nullptr);
        // The request finishes inside this call, so the event and the status block are ready when
        // it returns. The I/O manager frees the IRP, which must not be touched from here on.
        EXPECT_EQ(IoCallDriver(top_, irp), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 6u);
        EXPECT_STREQ(output, "answer.........") << "only Information bytes come back";
        EXPECT_EQ(simkm::pool::OutstandingAllocations("Irp "), 0u);
        EXPECT_EQ(simkm::pool::OutstandingAllocations("Mdl "), 0u);
        EXPECT_EQ(simkm::pool::OutstandingAllocations("IoBf"), 0u);
    }
}

TEST_F(Irps, PendingDeviceControlSignalsItsEventWhenCompletedElsewhere) {
    HoldAtBottom();
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
    ULONG output = 0xAAAAAAAA;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoBuildDeviceIoControlRequest(code, top_, NULL, 0, &output, sizeof output, FALSE, &event, &iosb);
    ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
    std::thread completer([&] {
        *static_cast<ULONG*>(held_->AssociatedIrp.SystemBuffer) = 7;
        // Information claims four bytes, but the status is an error, so the 7 written to the
        // system buffer must not reach the caller.
        CompleteWith(held_, STATUS_DEVICE_NOT_READY, sizeof(ULONG));
    });
    // The I/O manager writes the status block and the output during completion, so both are read
    // only after the event. They live on this stack and have to outlast the request.
    ASSERT_EQ(WaitLong(&event), STATUS_WAIT_0);
    completer.join();
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(output, 0xAAAAAAAAu) << "an error answer is not copied back";
}

TEST_F(Irps, SynchronousReadOfABufferedDeviceCopiesBack) {
    // The builder chooses the kind of buffer from the device's flags, so this has to be set before
    // the request is built.
    bottom_->Flags |= DO_BUFFERED_IO;
    Handle(bottom_, [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->MajorFunction, IRP_MJ_READ);
        EXPECT_EQ(sp->Parameters.Read.Length, 4u);
        EXPECT_EQ(sp->Parameters.Read.ByteOffset.QuadPart, 12);
        memcpy(irp->AssociatedIrp.SystemBuffer, "data", 4);
        return CompleteWith(irp, STATUS_SUCCESS, 4);
    });
    char buffer[5] = "....";
    LARGE_INTEGER offset;
    offset.QuadPart = 12;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // Built for the bottom device and sent straight to it, because the flag was set on that device
    // alone.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, bottom_, buffer, 4, &offset, &event, &iosb);
    EXPECT_EQ(IoCallDriver(bottom_, irp), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "data");
    EXPECT_EQ(iosb.Information, 4u);
}

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------
TEST_F(Irps, CancelRunsTheCancelRoutineWithTheCancelLockHeld) {
    // Static because the cancel routine is a lambda without captures.
    static PDEVICE_OBJECT cancelledOn;
    Handle(bottom_, [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT device, PIRP irp) {
            cancelledOn = device;
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            // The cancel routine is entered with the lock held and has to release it with the
            // level saved in the IRP. It does so before completing, so that no completion routine
            // runs under the lock.
            IoReleaseCancelSpinLock(irp->CancelIrql);
            CompleteWith(irp, STATUS_CANCELLED);
        });
        return STATUS_PENDING;
    });
    PIRP irp = OwnedIrp();
    ASSERT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);
    // TRUE means that a cancel routine was found and called; it ran inside this call, so the log
    // can be checked at once.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(cancelledOn, bottom_);
    EXPECT_EQ(Order(), std::vector<std::string>{"owner"});
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    // Shows that releasing the cancel lock brought the caller's level back.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

TEST_F(Irps, CancelWithoutARoutineOnlyMarksTheIrp) {
    HoldAtBottom();
    PIRP irp = OwnedIrp();
    IoCallDriver(top_, irp);
    // FALSE means that no cancel routine was set. The IRP stays with the bottom, which still has
    // to complete it before the owner may free it.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(held_->Cancel);
    EXPECT_TRUE(Order().empty());
    CompleteWith(held_, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Verifier rules
// ---------------------------------------------------------------------------
TEST_F(Irps, CompletingAnIrpTwiceStops) {
    Handle(bottom_, [](PDEVICE_OBJECT, PIRP irp) {
        CompleteWith(irp, STATUS_SUCCESS);
        return CompleteWith(irp, STATUS_SUCCESS);
    });
    PIRP irp = OwnedIrp();
    EXPECT_DEATH(IoCallDriver(top_, irp), "MULTIPLE_IRP_COMPLETE_REQUESTS \\[MULTIPLE_IRP_COMPLETE_REQUESTS\\]");
    // The double completion happened in the child process. Here the IRP was never sent, so it can
    // simply be freed.
    IoFreeIrp(irp);
}

TEST_F(Irps, ReturningPendingWithoutMarkingStops) {
    // Completed before the dispatch routine returns, or later.
    for (bool inline_ : {true, false}) {
        PIRP held = nullptr;
        Handle(bottom_, [&](PDEVICE_OBJECT, PIRP irp) {
            held = irp;
            if (inline_) CompleteWith(irp, STATUS_SUCCESS);
            return STATUS_PENDING;
        });
        PIRP irp = OwnedIrp();
        // The statement completes the IRP again after the call, so the rule may stop either when
        // the dispatch routine returns or when a late completion arrives.
        EXPECT_DEATH(
            {
                IoCallDriver(top_, irp);
                CompleteWith(held, STATUS_SUCCESS);
            },
            "\\[PENDING_RETURNED_WITHOUT_MARK\\]: dispatch routine of irptest returned STATUS_PENDING")
            << (inline_ ? "completed inline" : "completed later");
        IoFreeIrp(irp);
    }
}

// Top and mid return STATUS_PENDING without marking the IRP themselves. That is allowed because
// they skipped their locations, and the bottom's mark stands in the one location they all used.
TEST_F(Irps, ReturningPendingMarkedByALowerDriverThroughASkippedLocationIsFine) {
    HoldAtBottom();
    PIRP irp = OwnedIrp();
    EXPECT_EQ(IoCallDriver(top_, irp), STATUS_PENDING);  // top and mid skip to the bottom's location
    CompleteWith(held_, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

// The owner's send to top uses location 2 and top's send to mid uses location 1, so nothing is
// left for mid's send. Both handlers copy instead of skipping, since a skipped location is not
// used up.
TEST_F(Irps, SendingWithNoStackLocationLeftStops) {
    for (PDEVICE_OBJECT d : {top_, mid_})
        Handle(d, [](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(Ext(device)->lower, irp);
        });
    PIRP irp = IoAllocateIrp(2, FALSE);  // one short for the three devices
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    EXPECT_DEATH(IoCallDriver(top_, irp), "NO_MORE_IRP_STACK_LOCATIONS");
    IoFreeIrp(irp);
}

TEST_F(Irps, FreeingAnIrpADriverStillHoldsStops) {
    HoldAtBottom();
    PIRP irp = OwnedIrp();
    IoCallDriver(top_, irp);
    EXPECT_DEATH(IoFreeIrp(irp), "\\[IRP_FREED_WHILE_IN_USE\\]");
    // The rejected free took place in the child process, so here the bottom still holds the IRP.
    // It is completed first, which returns it to the owner, and freed after that.
    CompleteWith(held_, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

// An IRP from IoAllocateIrp has to be stopped by a routine of its owner. None is set here, unlike
// in OwnedIrp, so completion runs past the highest location with no one to take the IRP.
TEST_F(Irps, AllocatedIrpCompletedPastItsTopStops) {
    PIRP irp = IoAllocateIrp(top_->StackSize, FALSE);  // nobody takes it back
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    EXPECT_DEATH(IoCallDriver(top_, irp), "\\[IRP_COMPLETED_WITHOUT_OWNER\\]");
    IoFreeIrp(irp);
}

TEST_F(Irps, CompletingAboveDispatchLevelStops) {
    Handle(bottom_, [](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        // IoCompleteRequest may be called at DISPATCH_LEVEL or below, and HIGH_LEVEL is above
        // that.
        KeRaiseIrql(HIGH_LEVEL, &old);
        CompleteWith(irp, STATUS_SUCCESS);
        KeLowerIrql(old);
        return STATUS_SUCCESS;
    });
    PIRP irp = OwnedIrp();
    EXPECT_DEATH(IoCallDriver(top_, irp), "\\[IRQL_NOT_LESS_OR_EQUAL\\]: IoCompleteRequest");
    IoFreeIrp(irp);
}

}  // namespace
