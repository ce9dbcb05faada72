// The Audio Class model on a virtual unit's audio function, and the helpers
// its tests share: the unit's class-request log as setup packets, entity
// lookups by kind, and the pool check that runs when the model goes.
#pragma once

#include "usb/usbaudiodevice.h"

#include <wpptrace.h>

#include <gtest/gtest.h>

#include "unitmachine.h"
#include "sim/malformedsets.h"

#include <memory>
#include <ostream>
#include <vector>

extern WPP_PROVIDER WppControl_vrqtr5audio;

namespace audiotest {

using qtr5sim::Speed;
using qtr5sim::UnitConfig;

struct Packet {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
    bool operator==(const Packet&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Packet& s) {
    char text[64];
    snprintf(text, sizeof(text), "{%02X %02X %04X %04X %u}", s.bmRequestType, s.bRequest, s.wValue, s.wIndex,
             s.wLength);
    return out << text;
}

inline UnitConfig AtSpeed(Speed speed, UnitConfig config = {}) {
    config.speed = speed;
    return config;
}

// The unit with interface 1 turned into a second capture interface (endpoint
// 0x83, terminal link 6): it has no playback interface.
inline UnitConfig CaptureOnlyUnit() {
    return drivertest::Edited({}, [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.interfaceNumber != 1) return;
        if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE) bytes[2] = 0x83;
        if (site.type == 0x24 && site.subtype == 1) bytes[3] = 6;
    });
}

// The unit with interface 2 turned into a second playback interface (endpoint
// 0x03, terminal link 1): it has no capture interface.
inline UnitConfig PlaybackOnlyUnit() {
    return drivertest::Edited({}, [](const qtr5sim::DescriptorSite& site, std::vector<UCHAR>& bytes) {
        if (site.interfaceNumber != 2) return;
        if (site.type == USB_ENDPOINT_DESCRIPTOR_TYPE) bytes[2] = 0x03;
        if (site.type == 0x24 && site.subtype == 1) bytes[3] = 1;
    });
}

class AudioMachine : public drivertest::UnitMachine {
public:
    explicit AudioMachine(UnitConfig config = {}, simkm::usb::PortOptions options = {})
        : UnitMachine(std::move(config), options), device_(std::make_unique<CUsbAudioDevice>()) {
        // As the driver's entry does: QTR5_TRACE=vrqtr5audio:5 shows the model's traces.
        WppInitTracing(&WppControl_vrqtr5audio);
    }
    ~AudioMachine() { DestroyDevice(); }

    NTSTATUS Initialize() {
        ULONG midi = 0xFF;
        NTSTATUS status = device_->Initialize(FunctionPdo(0), 11, &midi);
        isMidiFunction = midi;
        return status;
    }
    // Initialize and SelectConfiguration, as the adapter's start does.
    NTSTATUS Start() {
        NTSTATUS status = Initialize();
        return NT_SUCCESS(status) ? device_->SelectConfiguration() : status;
    }

    CUsbAudioDevice& Device() { return *device_; }

    // Deletes the model; nothing may stay allocated under "USBA".
    void DestroyDevice() {
        if (!device_) return;
        device_.reset();
        simkm::pool::ClearFaults();
        EXPECT_EQ(simkm::pool::OutstandingAllocations("USBA"), 0u) << simkm::pool::LeakReport("USBA");
    }

    // The class requests the unit saw since the last ClearRequests.
    std::vector<Packet> ClassRequests() {
        std::vector<Packet> setups;
        for (const qtr5sim::ControlRecord& record : Unit().RequestLog()) {
            const USB_DEFAULT_PIPE_SETUP_PACKET& s = record.setup;
            if (((s.bmRequestType >> 5) & 3) == BMREQUEST_CLASS) {
                setups.push_back({s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength});
            }
        }
        return setups;
    }
    // The SET_INTERFACE requests since the last ClearRequests, as {interface, alternate}.
    std::vector<std::pair<USHORT, USHORT>> InterfaceSelections() {
        std::vector<std::pair<USHORT, USHORT>> selections;
        for (const qtr5sim::ControlRecord& record : Unit().RequestLog()) {
            if (record.setup.bmRequestType == 0x01 && record.setup.bRequest == USB_REQUEST_SET_INTERFACE) {
                selections.push_back({record.setup.wIndex, record.setup.wValue});
            }
        }
        return selections;
    }
    void ClearRequests() { Unit().ClearRequestLog(); }

    CClock* Clock(UCHAR id) { return AsClock(device_->FindEntity(id)); }
    CClockSelector* Selector(UCHAR id = qtr5sim::kClockSelectorId) { return AsClockSelector(device_->FindEntity(id)); }
    CTerminal* Terminal(UCHAR id) { return AsTerminal(device_->FindEntity(id)); }
    CFeatureUnit* FeatureUnit(UCHAR id) { return AsFeatureUnit(device_->FindEntity(id)); }

    ULONG isMidiFunction = 0xFF;

private:
    std::unique_ptr<CUsbAudioDevice> device_;
};

// Packet packets of the requests the entities send.
inline Packet GetCur(UCHAR selector, UCHAR channel, UCHAR entity, USHORT length) {
    return {0xA1, 0x01, (USHORT)(selector << 8 | channel), (USHORT)(entity << 8), length};
}
inline Packet SetCur(UCHAR selector, UCHAR channel, UCHAR entity, USHORT length) {
    return {0x21, 0x01, (USHORT)(selector << 8 | channel), (USHORT)(entity << 8), length};
}
inline Packet GetRange(UCHAR selector, UCHAR channel, UCHAR entity, USHORT length) {
    return {0xA1, 0x02, (USHORT)(selector << 8 | channel), (USHORT)(entity << 8), length};
}

}  // namespace audiotest
