// Test support for the virtual USB bus: a descriptor builder, a small fake
// device, and helpers that send URBs to a function PDO as a driver would.
#pragma once

#include <simkm/machine.h>
#include <simkm/usbbus.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace usbtest {

using Bytes = std::vector<UCHAR>;

namespace {
// Table cases print as their name, which keeps test names readable.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace

// Builds a configuration descriptor set; Build() fills wTotalLength and bNumInterfaces.
class ConfigBuilder {
public:
    explicit ConfigBuilder(UCHAR configurationValue = 1);
    ConfigBuilder& Association(UCHAR first, UCHAR count, UCHAR functionClass);
    ConfigBuilder& Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subClass = 0,
                             UCHAR protocol = 0);
    ConfigBuilder& Endpoint(UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval = 0);
    ConfigBuilder& ClassSpecific(UCHAR type, Bytes body);  // any other descriptor
    Bytes Build() const;

private:
    Bytes bytes_;
};

Bytes DeviceDescriptor(USHORT vendor, USHORT product, UCHAR maxPacket0 = 64);

// A composite device: an audio function (interfaces 0-2, with bulk OUT 0x01 on
// interface 1 alternate 1 and bulk IN 0x81 on interface 2 alternate 1) and a MIDI
// function (interfaces 3-4, bulk 0x02 and 0x82 on interface 4).
Bytes CompositeConfiguration();
// The descriptors of each of its functions, appended to b.
ConfigBuilder& CompositeAudioFunction(ConfigBuilder& b);
ConfigBuilder& CompositeMidiFunction(ConfigBuilder& b);
// One interface with a bulk IN (0x81, 1024 bytes) and a bulk OUT (0x01) endpoint.
Bytes SimpleConfiguration();

struct SetupSeen {
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    Bytes data;  // what the host sent in the data stage
};

class FakeDevice : public simkm::usb::Device {
public:
    FakeDevice(Bytes deviceDescriptor, Bytes configuration, simkm::usb::Speed speed = simkm::usb::Speed::High);

    simkm::usb::Speed ConnectedSpeed() const override { return speed_; }
    simkm::usb::ControlResult Control(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, PUCHAR data) override;
    void Submit(simkm::usb::Transfer* transfer) override;
    bool Cancel(simkm::usb::Transfer* transfer) override;
    void Abort(UCHAR endpoint) override;
    simkm::usb::Clock::time_point Service(simkm::usb::Clock::time_point now) override;
    void Disconnect() override;

    // Set up before plugging or from the bus thread.
    void SetString(UCHAR index, const Bytes& descriptor);
    void SetClassAnswer(const Bytes& answer);  // IN data for class and vendor requests
    void StallRequest(UCHAR request);          // class or vendor bRequest to refuse
    void SetTransferMode(bool hold, ULONG inLength = ~0u, USBD_STATUS status = USBD_STATUS_SUCCESS);
    void CompleteAfterService(std::chrono::microseconds delay);  // complete on a later Service call

    // Completes up to n held transfers (call on the bus thread).
    void CompleteHeld(size_t n, USBD_STATUS status, ULONG actual);

    std::vector<SetupSeen> Setups() const;
    std::vector<Bytes> OutData() const;  // data of completed OUT transfers
    size_t Submits() const;
    size_t Cancels() const;
    size_t HeldCount() const;
    std::vector<UCHAR> Aborts() const;
    bool Disconnected() const;
    bool CalledOffBusThread() const;  // a call came from a thread other than the first caller's

private:
    void NoteThread();
    void Finish(simkm::usb::Transfer* transfer, USBD_STATUS status, ULONG actual);

    mutable std::mutex mutex_;
    simkm::usb::Speed speed_;
    Bytes device_;
    Bytes configuration_;
    std::map<UCHAR, Bytes> strings_;
    Bytes classAnswer_;
    std::vector<UCHAR> stalled_;
    bool hold_ = false;
    ULONG inLength_ = ~0u;
    USBD_STATUS transferStatus_ = USBD_STATUS_SUCCESS;
    std::chrono::microseconds serviceDelay_{-1};
    struct Held {
        simkm::usb::Transfer* transfer;
        simkm::usb::Clock::time_point due;
    };
    std::deque<Held> held_;
    std::vector<SetupSeen> setups_;
    std::vector<Bytes> outData_;
    size_t submits_ = 0;
    size_t cancels_ = 0;
    std::vector<UCHAR> aborts_;
    bool disconnected_ = false;
    std::thread::id firstThread_;
    bool offThread_ = false;
};

// Sends a URB down and waits for it (generously); the IRP's final status.
NTSTATUS SendUrb(PDEVICE_OBJECT pdo, PURB urb);

// One URB sent with its own IRP and a completion routine that notes where and
// how it completed.
class AsyncUrb {
public:
    explicit AsyncUrb(PDEVICE_OBJECT pdo);
    ~AsyncUrb();
    AsyncUrb(const AsyncUrb&) = delete;
    AsyncUrb& operator=(const AsyncUrb&) = delete;

    URB urb{};
    void Send();
    bool Wait();  // true when it completed in time
    bool Completed();
    void Cancel();

    NTSTATUS returned = STATUS_SUCCESS;  // what IoCallDriver answered
    NTSTATUS status = STATUS_SUCCESS;    // IoStatus.Status at completion
    KIRQL irql = PASSIVE_LEVEL;          // at completion
    std::thread::id thread;              // of the completion
    bool completedInsideCall = false;    // on the sending thread, before IoCallDriver returned

private:
    static NTSTATUS Completion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    PDEVICE_OBJECT pdo_;
    PIRP irp_;
    KEVENT done_;
    volatile LONG inCall_ = 0;
    bool sent_ = false;
    std::thread::id caller_;
};

// URB builders.
void BuildGetDescriptor(URB* urb, UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG length);
void BuildClassOrVendor(URB* urb, USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, PVOID buffer,
                        ULONG length);
void BuildBulk(URB* urb, USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, ULONG flags);
void BuildPipeRequest(URB* urb, USHORT function, USBD_PIPE_HANDLE pipe);

// A booted machine with one bus for each test.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device; answers its port.
    simkm::usb::PortId Plug(std::shared_ptr<FakeDevice> device, const simkm::usb::PortOptions& options = {});
    PDEVICE_OBJECT Pdo(simkm::usb::PortId port, size_t function = 0);
    Bytes ReadConfiguration(PDEVICE_OBJECT pdo);  // the whole view the function sees
    // Selects the configuration with every interface at alternate 0 (or the
    // alternates given by interface number); the URB stays valid for inspection.
    struct Selection {
        PURB urb = nullptr;
        Bytes configuration;
        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        ~Selection();
        PUSBD_INTERFACE_INFORMATION Interface(UCHAR number) const;
        USBD_PIPE_HANDLE PipeFor(UCHAR endpoint) const;
    };
    std::unique_ptr<Selection> Select(PDEVICE_OBJECT pdo, const std::map<UCHAR, UCHAR>& alternates = {});
    // Runs fn on the bus thread.
    void OnBusThread(const std::function<void()>& fn);

    std::unique_ptr<simkm::usb::Bus> bus;
};

// A bus with one fake device plugged, and the PDO of its first function.
class OneDeviceTest : public BusTest {
protected:
    void PlugDevice(USHORT product, Bytes configuration) {
        device = std::make_shared<FakeDevice>(DeviceDescriptor(0x1111, product), std::move(configuration));
        port = Plug(device);
        pdo = Pdo(port);
    }

    std::shared_ptr<FakeDevice> device;
    simkm::usb::PortId port = 0;
    PDEVICE_OBJECT pdo = nullptr;
};

}  // namespace usbtest
