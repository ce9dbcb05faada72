// Demo step: the driver's USB transport on two virtual units plugged into the
// bus together. It brings up CUsbDevice on each unit's audio function, prints
// what it found, then streams a known signal out and back in through the unit's
// loopback for a second and checks every captured frame against what was played.
#include "transportdemo.h"

#include "usb/usbdevice.h"

#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace demo {
namespace {

constexpr UCHAR kPlaybackInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
// Selected on both interfaces for streaming; RunUnit puts them back to alternate setting 0
// afterwards.
constexpr UCHAR kAlt32Bit = 3;
// A multiple of 4, so that Fill writes whole samples: 1024 of them per transfer.
constexpr ULONG kTransferBytes = 4096;
constexpr int kTransfersInFlight = 16;

// The smallest concrete CUsbDevice: Stream gets its completions through its own callback, so the
// OnUrbComplete override stays empty.
class DemoUsbDevice : public CUsbDevice {
public:
    // The wait belongs in this destructor, not just in the base: once it is over, virtual calls no
    // longer reach the override above.
    ~DemoUsbDevice() override { WaitForOutstandingRequests(); }
    VOID OnUrbComplete(NTSTATUS, PURB, TransferContext*) override {}
};

const char* SpeedName(const CUsbDevice& device) {
    return device.IsSuperSpeed() ? "SuperSpeed" : device.IsHighSpeed() ? "HighSpeed" : "full speed";
}

// Reads the serial number in the first language the unit lists, or gives "(none)" if the request
// fails.
std::string SerialNumber(CUsbDevice& device) {
    UCHAR buffer[256] = {};
    USHORT language = device.GetLanguageIdDescriptor()->bString[0];
    if (!NT_SUCCESS(device.GetStringDescriptor(device.GetDeviceDescriptor()->iSerialNumber, language, buffer,
                                               sizeof(buffer)))) {
        return "(none)";
    }
    std::string text;
    // A string descriptor starts with its length and type bytes, then holds UTF-16 text, low byte
    // first. The loop takes the low bytes: a length of 8 gives i = 2, 4 and 6, three characters.
    for (UCHAR i = 2; i + 1 < buffer[0]; i += 2) text += static_cast<char>(buffer[i]);
    return text;
}

void PrintConfiguration(CUsbDevice& device) {
    PUSB_CONFIGURATION_DESCRIPTOR config = device.GetConfigurationDescriptor();
    PUCHAR start = reinterpret_cast<PUCHAR>(config);
    PUCHAR end = start + config->wTotalLength;
    // Each descriptor begins with its own length, p[0], and its type, p[1]. A length below 2 ends
    // the walk, since 0 would keep it in place for ever, and so does a descriptor that would reach
    // past wTotalLength.
    for (PUCHAR p = start; p + 2 <= end && p[0] >= 2 && p + p[0] <= end; p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            std::printf("    interface %u alt %u  class %02X/%02X  %u endpoint(s)\n", i->bInterfaceNumber,
                        i->bAlternateSetting, i->bInterfaceClass, i->bInterfaceSubClass, i->bNumEndpoints);
        } else if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            auto* e = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(p);
            // The low two bits of bmAttributes hold the transfer type.
            std::printf("      endpoint %02X  %s  %u-byte packets\n", e->bEndpointAddress,
                        (e->bmAttributes & 3) == USB_ENDPOINT_TYPE_BULK ? "bulk" : "other", e->wMaxPacketSize);
        }
    }
}

NTSTATUS SelectConfiguration(CUsbDevice& device) {
    PUSB_CONFIGURATION_DESCRIPTOR config = device.GetConfigurationDescriptor();
    // Four entries for at most three interfaces, so the entry after the last one found always has
    // a null descriptor.
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    LONG count = 0;
    for (LONG number = 0; number < 3; number++) {
        list[count].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
        // Looks up alternate setting 0 of interfaces 0 to 2. A missing number leaves count alone
        // and its entry is reused: with 0 and 2 present, they land in list[0] and list[1], and
        // count is 2.
        if (list[count].InterfaceDescriptor != NULL) count++;
    }
    return device.SelectConfiguration(list, count);
}

// The played signal: slot s of frame n.
ULONG PlayedSample(unsigned slot, uint64_t frame) { return static_cast<ULONG>(((frame & 0xFFFFFF) << 8) | (slot + 1)); }

// Keeps transfers in flight in one direction, each resubmitted from its callback.
class Stream {
public:
    // Each transfer points back to its stream, because the static Done gets nothing but the
    // transfer as context. The device is held by reference and must outlive the stream.
    Stream(CUsbDevice& device, PUSBD_PIPE_INFORMATION pipe, bool capture, unsigned slots)
        : device_(device), pipe_(pipe), capture_(capture), slots_(slots) {
        for (auto& t : transfers_) t.owner = this;
    }

    void Start() {
        for (auto& t : transfers_) Submit(t);
    }
    // Ends resubmission but cancels nothing. A callback already past its check may still submit
    // once more, so callers must poll Idle before they touch the results or the interfaces.
    void Stop() { stopping_ = true; }
    bool Idle() const { return inFlight_ == 0; }
    uint64_t Bytes() const { return bytes_; }
    uint64_t Failures() const { return failures_; }
    // To be read once Idle is true after Stop; until then a callback may still be appending.
    const std::vector<UCHAR>& Captured() const { return captured_; }

private:
    // One transfer: its buffer, in use until the completion, and the way back to the stream. The
    // slots counted by slots_ are something else, the samples of a frame.
    struct Slot {
        Stream* owner;
        UCHAR buffer[kTransferBytes];
    };

    // Filling and submitting under one lock keeps the played stream in order
    // while the first submissions race with the first completions.
    void Submit(Slot& t) {
        std::lock_guard<std::mutex> hold(submitLock_);
        if (!capture_) Fill(t.buffer);
        // Counted before the submission, because Done may run before SubmitTransfer returns and
        // its decrement must not come first.
        inFlight_++;
        if (!NT_SUCCESS(device_.SubmitTransfer(pipe_, t.buffer, kTransferBytes, capture_ ? 5 : 0, Done, &t))) {
            // A rejected transfer is taken off the count and not tried again, so the stream
            // carries on with fewer in flight.
            inFlight_--;
            failures_++;
        }
    }

    void Fill(PUCHAR buffer) {
        for (ULONG offset = 0; offset < kTransferBytes; offset += 4, playedSlots_++) {
            // The position runs on across buffers, so a frame may straddle two transfers. With 8
            // slots, position 17 is slot 1 of frame 2 and gets the value 0x202. The low byte is
            // the slot plus one, which keeps a played sample from being zero.
            ULONG value = PlayedSample(playedSlots_ % slots_, playedSlots_ / slots_);
            std::memcpy(buffer + offset, &value, 4);
        }
    }

    static VOID Done(NTSTATUS status, ULONG bytes, PVOID context, ULONG) {
        Slot& t = *static_cast<Slot*>(context);
        Stream& s = *t.owner;
        if (!NT_SUCCESS(status)) s.failures_++;
        s.bytes_ += bytes;
        // The data must be copied out before the resubmission below, which hands the same buffer
        // back to the device.
        if (s.capture_ && NT_SUCCESS(status)) s.captured_.insert(s.captured_.end(), t.buffer, t.buffer + bytes);
        if (!s.stopping_ && NT_SUCCESS(status)) s.Submit(t);
        // Comes last for two reasons. The resubmission has already added its own count, so Idle
        // does not turn true between two transfers (16, 17, 16). And after the final decrement the
        // stream may be destroyed, so nothing here may touch it later.
        s.inFlight_--;
    }

    CUsbDevice& device_;
    PUSBD_PIPE_INFORMATION pipe_;
    const bool capture_;
    const unsigned slots_;
    Slot transfers_[kTransfersInFlight];
    std::atomic<bool> stopping_{false};
    std::atomic<int> inFlight_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> failures_{0};
    std::mutex submitLock_;
    // Samples produced so far; changed in Fill, under submitLock_.
    uint64_t playedSlots_ = 0;
    std::vector<UCHAR> captured_;
};

struct CheckResult {
    uint64_t framesChecked = 0;
    uint64_t mismatches = 0;  // samples that are not the played frame's, or frames out of order
    uint64_t silentLead = 0;  // frames of silence before the played signal came back
    uint64_t gaps = 0;        // silent frames inside the signal (playback underruns)
    uint64_t dropped = 0;     // played frames missing from capture (capture overruns)
};

// Every captured frame after the lead must be a played frame later than the one
// before it, whole, or silence that the unit played for want of data.
CheckResult CheckLoopback(const std::vector<UCHAR>& captured, unsigned slots) {
    CheckResult result;
    const size_t frameBytes = slots * 4;
    // The division drops an incomplete frame at the end of the capture.
    const size_t frames = captured.size() / frameBytes;
    auto sample = [&](size_t n, unsigned slot) {
        ULONG value;
        std::memcpy(&value, &captured[n * frameBytes + slot * 4], 4);
        return value;
    };
    size_t n = 0;
    while (n < frames && sample(n, 0) == 0) n++;
    result.silentLead = n;
    // Starting at -1 makes frame 0 the expected first one. If the signal comes back starting with
    // frame 3, frames 0 to 2 count as dropped.
    int64_t previous = -1;
    for (; n < frames; n++) {
        // Testing slot 0 is enough to recognise silence, as its played value has a low byte of 1.
        if (sample(n, 0) == 0) {
            result.gaps++;
            continue;
        }
        // Shifting out the slot's byte leaves the frame number: 0x201 gives 2. The signal carries
        // 24 bits of it, so a run must stay below 16777216 frames.
        const int64_t frame = sample(n, 0) >> 8;
        if (frame <= previous)
            result.mismatches++;
        else
            result.dropped += frame - previous - 1;
        // Follows a frame that was out of order too, so the next one is judged against its
        // immediate neighbour.
        previous = frame;
        for (unsigned slot = 0; slot < slots; slot++) {
            if (sample(n, slot) != PlayedSample(slot, frame)) result.mismatches++;
        }
        result.framesChecked++;
    }
    return result;
}

struct PluggedUnit {
    qtr5sim::UnitConfig config;
    std::shared_ptr<qtr5sim::Qtr5Unit> unit;
    simkm::usb::PortId port;
};

bool RunUnit(simkm::usb::Bus& bus, const PluggedUnit& plugged) {
    const qtr5sim::UnitConfig& config = plugged.config;
    const std::shared_ptr<qtr5sim::Qtr5Unit>& unit = plugged.unit;
    PDEVICE_OBJECT pdo = bus.Functions(plugged.port).at(0).pdo;

    DemoUsbDevice device;
    NTSTATUS status = device.Initialize(pdo, 11);
    if (!NT_SUCCESS(status)) {
        std::printf("  CUsbDevice::Initialize failed: 0x%08X\n", static_cast<unsigned>(status));
        return false;
    }
    const USB_DEVICE_DESCRIPTOR* d = device.GetDeviceDescriptor();
    std::printf("  unit %s: %s, VID %04X PID %04X, bcdUSB %04X, serial %s\n", config.serial.c_str(), SpeedName(device),
                d->idVendor, d->idProduct, d->bcdUSB, SerialNumber(device).c_str());
    PrintConfiguration(device);

    // The order matters: the configuration comes first, then the alternate settings, and only then
    // can FindPipe below look for the streaming pipes.
    if (!NT_SUCCESS(SelectConfiguration(device)) ||
        !NT_SUCCESS(device.SelectInterface(kPlaybackInterface, kAlt32Bit)) ||
        !NT_SUCCESS(device.SelectInterface(kCaptureInterface, kAlt32Bit))) {
        std::printf("  could not select the 32-bit alternate settings\n");
        return false;
    }
    const unsigned slots = qtr5sim::SlotsPerFrame(config.speed, unit->SampleRate());
    Stream playback(device, device.FindPipe(0x01), false, slots);
    // The top bit of an endpoint address means data towards the host: 0x81 is the capture pipe,
    // 0x01 the playback pipe.
    Stream capture(device, device.FindPipe(0x81), true, slots);
    // Capture starts first, so that it is already listening when the first played frame comes
    // back.
    capture.Start();
    playback.Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the demo's one second of audio
    playback.Stop();
    capture.Stop();
    while (!playback.Idle() || !capture.Idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Done only after both streams are idle, so that no transfer is in flight on the pipes being
    // given up.
    device.SelectInterface(kPlaybackInterface, 0);
    device.SelectInterface(kCaptureInterface, 0);

    CheckResult check = CheckLoopback(capture.Captured(), slots);
    const unsigned frameBytes = slots * 4;
    std::printf(
        "  streamed %u slots at %lu Hz: %llu frames played, %llu frames captured, %llu checked, %llu "
        "mismatched samples, loopback after %llu frames, %llu failed transfers, %llu underrun and %llu "
        "overrun frames\n",
        slots, static_cast<unsigned long>(unit->SampleRate()),
        static_cast<unsigned long long>(playback.Bytes() / frameBytes),
        static_cast<unsigned long long>(capture.Bytes() / frameBytes),
        static_cast<unsigned long long>(check.framesChecked), static_cast<unsigned long long>(check.mismatches),
        static_cast<unsigned long long>(check.silentLead),
        static_cast<unsigned long long>(playback.Failures() + capture.Failures()),
        static_cast<unsigned long long>(check.gaps), static_cast<unsigned long long>(check.dropped));
    // Underruns, overruns and failed transfers are printed but do not fail the step. The check for
    // at least one frame keeps an entirely silent capture from passing.
    return check.mismatches == 0 && check.framesChecked > 0;
}

}  // namespace

bool RunTransportDemo(simkm::usb::Bus& bus) {
    std::printf("USB transport on two virtual units\n");
    qtr5sim::UnitConfig super;
    super.speed = simkm::usb::Speed::Super;
    super.serial = qtr5sim::UnitSerial(1);
    qtr5sim::UnitConfig high;
    high.speed = simkm::usb::Speed::High;
    high.serial = qtr5sim::UnitSerial(2);

    // Both units are on the bus while each in turn streams.
    std::vector<PluggedUnit> units;
    for (const qtr5sim::UnitConfig& config : {super, high}) {
        auto unit = qtr5sim::MakeUnit(config);
        simkm::usb::PortId port = bus.Plug(unit);
        units.push_back({config, unit, port});
    }
    std::printf("  %zu units on the bus\n", bus.Ports().size());
    bool ok = true;
    // RunUnit stands before "&& ok" so that the second unit streams even if the first failed.
    for (const PluggedUnit& plugged : units) ok = RunUnit(bus, plugged) && ok;
    for (const PluggedUnit& plugged : units) bus.Unplug(plugged.port);
    return ok;
}

}  // namespace demo
