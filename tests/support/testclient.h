// A private client registered with an adapter as the client path registers
// one: a context holding an IAdapterAsio reference, with one queued read and a
// pending counter request whose completions the test can see. The requests
// are real ones: sent to a small device that leaves them pending where the
// adapter finds them, and taken back by the test's completion routine.
#pragma once

#include "adaptercommon.h"
#include "client/clientpath.h"

#include <simkm/machine.h>

#include <atomic>
#include <string>

namespace adaptertest {

// A device whose dispatch routine leaves every request pending, in the list given.
class HoldingDevice {
public:
    HoldingDevice() {
        static std::atomic<int> next{0};
        std::string name = "adaptertesthold" + std::to_string(next++);
        EXPECT_EQ(simkm::LoadDriver(name.c_str(), Entry, &driver_), STATUS_SUCCESS);
        EXPECT_EQ(IoCreateDevice(driver_, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~HoldingDevice() {
        IoDeleteDevice(device_);
        simkm::UnloadDriver(driver_);
    }

    // Sends the request, which stays pending; in List when one is given.
    void Hold(PIRP irp, PLIST_ENTRY list) {
        target_ = list;
        EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        target_ = nullptr;
    }
    CCHAR StackSize() const { return device_->StackSize; }

private:
    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; major++) driver->MajorFunction[major] = Dispatch;
        driver->DriverUnload = Unload;
        return STATUS_SUCCESS;
    }
    static VOID Unload(PDRIVER_OBJECT) {}
    static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        if (target_ != nullptr) InsertTailList(target_, &irp->Tail.Overlay.ListEntry);
        return STATUS_PENDING;
    }
    static inline PLIST_ENTRY target_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

class TestRequest {
public:
    TestRequest(HoldingDevice& device, UCHAR major, PLIST_ENTRY list) {
        irp_ = IoAllocateIrp(device.StackSize(), FALSE);
        IoGetNextIrpStackLocation(irp_)->MajorFunction = major;
        IoSetCompletionRoutine(irp_, Done, this, TRUE, TRUE, TRUE);
        device.Hold(irp_, list);
    }
    ~TestRequest() {
        if (Status() == STATUS_PENDING) {
            // Still held: end it as its holder would, so that it comes back.
            irp_->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp_, IO_NO_INCREMENT);
        }
        IoFreeIrp(irp_);
    }
    TestRequest(const TestRequest&) = delete;
    TestRequest& operator=(const TestRequest&) = delete;

    PIRP Irp() const { return irp_; }
    // STATUS_PENDING until the request was completed.
    NTSTATUS Status() const { return status_.load(); }

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        static_cast<TestRequest*>(context)->status_ = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the test's again
    }
    PIRP irp_;
    std::atomic<NTSTATUS> status_{STATUS_PENDING};
};

class TestClient {
public:
    explicit TestClient(CAdapterCommon* adapter)
        : context_(adapter),
          read_(device_, IRP_MJ_READ, &context_.ReadQueue),
          counter_(device_, IRP_MJ_DEVICE_CONTROL, nullptr) {
        context_.CounterRequest = counter_.Irp();
        context_.MappedCounter = &count_;
        context_.Asio->RegisterClient(&context_);
    }
    ~TestClient() {
        Close();
        if (read_.Status() == STATUS_PENDING) RemoveEntryList(&read_.Irp()->Tail.Overlay.ListEntry);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // As the client's close does: out of the list, the reference given back.
    void Close() {
        if (context_.Asio == nullptr) return;
        context_.Asio->UnregisterClient(&context_);
        context_.Asio->Release();
        context_.Asio = nullptr;
    }

    bool Suspended() const { return context_.Suspended != FALSE; }
    NTSTATUS ReadStatus() const { return read_.Status(); }
    NTSTATUS CounterStatus() const { return counter_.Status(); }
    bool CounterMapped() const { return context_.MappedCounter != nullptr; }

private:
    // Initialised in place: its list heads point to themselves.
    struct Context : AsioClientContext {
        explicit Context(CAdapterCommon* adapter) {
            InitializeClientContext(this);
            Adapter = adapter;
            EXPECT_EQ(adapter->QueryInterface(IID_IAdapterAsio, reinterpret_cast<PVOID*>(&Asio)), STATUS_SUCCESS);
        }
    };

    HoldingDevice device_;
    Context context_;
    TestRequest read_;
    TestRequest counter_;
    ULONG count_ = 0;
};

}  // namespace adaptertest
