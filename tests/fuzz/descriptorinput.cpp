/*
 * Turns one fuzz input into a simulated USB unit, plugs it and drives the audio model over each
 * function the bus reports. Run decodes the bytes with ConfigOf, plugs the unit on the shared bus,
 * and hands each function's device object to RunFunction, which builds a device, exercises it if
 * it configures, destroys it and then checks the pool. The Exercise functions ignore nearly all
 * results: they exist to make the model walk its parsed descriptors. The bus and its input count
 * persist between runs, and the simulated machine must be booted before a bus is made.
 */
#include "descriptorinput.h"

#include "fakeadaptercommon.h"
#include "midiminiport.h"
#include "usb/usbaudiodevice.h"

#include <mmreg.h>
#include <simkm/machine.h>
#include <simkm/pool.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzzinput {
namespace {

// The bus keeps every port it ever had; a fresh one now and then bounds that.
constexpr unsigned kInputsPerBus = 500;

std::unique_ptr<simkm::usb::Bus> bus;
unsigned inputsOnBus = 0;

// Counts the input it is called for, so call it once per input. A new bus starts the count at 1;
// the 501st call finds 500 and replaces the bus. The old one is destroyed before its successor is
// built, so the two never coexist.
simkm::usb::Bus& TheBus() {
    if (!bus || inputsOnBus++ >= kInputsPerBus) {
        bus.reset();
        bus = std::make_unique<simkm::usb::Bus>();
        bus->SetInlineCompletion(true);
        inputsOnBus = 1;
    }
    return *bus;
}

// Needs at least one byte, since it reads the flags unconditionally; Run guarantees two.
qtr5sim::UnitConfig ConfigOf(const uint8_t* data, size_t size) {
    qtr5sim::UnitConfig config;
    const uint8_t flags = data[0];
    switch (flags & 3) {
    case kFullSpeed:
        config.speed = qtr5sim::Speed::Full;
        break;
    case kHighSpeed:
        config.speed = qtr5sim::Speed::High;
        break;
    default:
        config.speed = qtr5sim::Speed::Super;
        break;
    }
    if (flags & kOtherVendor) config.vendorId = qtr5sim::kOtherVendorId;
    // wTotalLength is a 16-bit field, so the set is cut to the longest size that field can state.
    size_t length = size - 1 > 0xFFFF ? 0xFFFF : size - 1;
    std::vector<UCHAR> bytes(data + 1, data + 1 + length);
    // Patching the little-endian length at offsets 2 and 3 lets mutated sets get past a plain size
    // mismatch: a 300-byte set gets 0x2C, 0x01. Sets under four bytes have no such field and stay
    // as they are.
    if (!(flags & kKeepTotalLength) && bytes.size() >= 4) {
        bytes[2] = static_cast<UCHAR>(bytes.size());
        bytes[3] = static_cast<UCHAR>(bytes.size() >> 8);
    }
    config.rawConfiguration = std::move(bytes);
    return config;
}

void ExerciseClock(CClock* clock) {
    ULONG a = 0, b = 0;
    clock->IsClockValid();
    clock->GetCurrentFrequency(&a);
    // The widest possible bounds, so that no range the clock reports is filtered out by the
    // caller.
    clock->GetFrequencyRange(&a, &b, 0, 0xFFFFFFFF);
    clock->IsFrequencySupported(48000);
    clock->SetFrequency(44100, TRUE);
    if (CClockSelector* selector = AsClockSelector(clock)) {
        UCHAR pin = 0;
        selector->GetSelectedInput(&pin);
        selector->SelectInput(40, TRUE);
    }
}

void ExerciseEntities(CUsbAudioDevice& device) {
    for (CAudioEntity* entity = device.GetEntities(); entity != nullptr; entity = entity->GetNext()) {
        char name[16];
        entity->GetName(name, sizeof(name));
        entity->Dump();
        // Runs from -1 to 2, so a negative index and ones past a short source list are asked for
        // as well.
        for (int i = -1; i < 3; i++) entity->GetSourceID(i);
        if (CClock* clock = AsClock(entity)) ExerciseClock(clock);
        if (CTerminal* terminal = AsTerminal(entity)) {
            terminal->GetTerminalType();
            terminal->GetClockSourceID();
            for (UCHAR i = 0; i < 7; i++) terminal->HasControl(i);
            terminal->IsConnected();
        }
        if (CFeatureUnit* unit = AsFeatureUnit(entity)) {
            for (UCHAR control = 0; control < 16; control++) unit->HasControl(control);
            // Left uninitialized because nothing here reads them; the calls matter only for what
            // the model does with the unit.
            SHORT minimum, maximum, volume;
            USHORT resolution;
            UCHAR mute;
            device.GetVolumeRange(unit, 1, &minimum, &maximum, &resolution);
            device.GetVolume(unit, 0, &volume);
            device.GetMute(unit, &mute);
            device.SetMute(unit, 0);
        }
    }
}

void ExerciseDevice(CUsbAudioDevice& device) {
    ExerciseEntities(device);
    ULONG lowest = 0, highest = 0, count = 0;
    device.GetSupportedRateRange(&lowest, &highest);
    device.CheckSampleRate(48000);
    device.SelectClockSource(39, FALSE);
    device.SetSampleRate(48000);
    device.SetClockFrequency(TRUE);
    if (PUCHAR inputs = device.GetClockSelectorInputs(&count)) {
        // The volatile sum forces a real read of every byte the returned count promises, so a
        // sanitizer build notices a count larger than the array.
        volatile UCHAR sum = 0;
        for (ULONG i = 0; i < count; i++) sum = sum + inputs[i];
    }
    for (BOOLEAN capture : {FALSE, TRUE}) {
        ULONG channels = 0, container = 0, bytes = 0;
        device.IsFormatSupported(capture, WAVE_FORMAT_PCM, 2, 24, 48000, &channels, &container);
        device.IsFormatSupported(capture, WAVE_FORMAT_PCM, 32, 16, 44100, &channels, &container);
        device.IsFormatSupported(capture, WAVE_FORMAT_IEEE_FLOAT, 2, 32, 44100, &channels, &container);
        device.SetFormat(capture, WAVE_FORMAT_PCM, 2, 32, 44100, 2, &channels, &container, &bytes);
        // A rate of zero is passed on purpose next to the ordinary 44100, to take the model
        // through that edge too.
        device.SetFormat(capture, WAVE_FORMAT_PCM, 2, 32, 0, 2, &channels, &container, &bytes);
    }
}

// A stream of the cable running, fed and read, and stopped again.
void ExerciseMidiStream(miditest::OwnMiniport& miniport, ULONG pin, BOOLEAN capture, const uint8_t* data, size_t size) {
    miditest::StreamPtr stream(miniport.NewStream(pin, capture));
    if (!stream || !NT_SUCCESS(miditest::StepStream(stream.get(), KSSTATE_RUN))) return;
    UCHAR bytes[64];
    ULONG count = 0;
    if (capture) {
        // Whatever the device sends: any code index, cable and bytes.
        miniport->RouteCapturePackets(data, static_cast<ULONG>(size));
        stream->Read(bytes, sizeof(bytes), &count);
    } else {
        // Writes at most 256 bytes of the input, however long it is. The cast only drops const for
        // the parameter type.
        stream->Write(const_cast<uint8_t*>(data), static_cast<ULONG>(std::min<size_t>(size, 256)), &count);
    }
    miditest::StepStream(stream.get(), KSSTATE_STOP);
}

// The MIDI function's pipes through a miniport of its own: open, start, data
// both ways, stop and close, on the first cable of each direction.
void ExerciseMidi(CUsbAudioDevice& device, const uint8_t* data, size_t size) {
    // Declared before the miniport that holds its address, so it is destroyed after it.
    FakeAdapterCommon adapter(&device);
    miditest::OwnMiniport miniport(&adapter);
    if (!NT_SUCCESS(miniport.initStatus)) return;
    const ULONG in = device.GetMidiInJackCount();
    const ULONG out = device.GetMidiOutJackCount();
    if (in != 0) ExerciseMidiStream(miniport, 0, FALSE, data, size);
    // Capture pins are addressed after in + out others: with two in jacks and one out jack, the
    // first capture pin is 3, while pin 0 is used for the other direction.
    if (out != 0) ExerciseMidiStream(miniport, in + out, TRUE, data, size);
}

// Inline completion runs the bus's answers on this thread.
bool RunFunction(PDEVICE_OBJECT pdo, const uint8_t* data, size_t size) {
    bool started = false;
    {
        // The inner scope ends the device's life before the pool is counted; without it the
        // device's own live allocations would be reported as leaks.
        CUsbAudioDevice device;
        ULONG midi = 0;
        NTSTATUS status = device.Initialize(pdo, 11, &midi);
        if (NT_SUCCESS(status)) status = device.SelectConfiguration();
        if (NT_SUCCESS(status)) {
            started = true;
            ExerciseDevice(device);
            if (midi) ExerciseMidi(device, data, size);
        }
    }
    for (const char* tag : {"USBA", "MSUA", "PcCr"}) {
        if (simkm::pool::OutstandingAllocations(tag) == 0) continue;
        std::fprintf(stderr, "pool left under %s:\n%s\n", tag, simkm::pool::LeakReport(tag).c_str());
        // Aborting rather than returning an error makes the fuzzer keep the input as a crash.
        std::abort();
    }
    return started;
}

}  // namespace

void Setup() {
    if (simkm::IsBooted()) return;
    simkm::MachineConfig config;
    config.processors = 2;
    simkm::Boot(config);
}

// The bus goes first, while the machine is still up. A later Run boots again and gets a new bus,
// as TheBus tests for null.
void Teardown() {
    bus.reset();
    if (simkm::IsBooted()) simkm::Shutdown();
}

Outcome Run(const uint8_t* data, size_t size) {
    Outcome outcome;
    // An input needs the flags byte and at least one descriptor byte; anything shorter yields the
    // all-zero outcome without booting.
    if (size < 2) return outcome;
    Setup();
    simkm::usb::Bus& usb = TheBus();
    simkm::usb::PortId port = usb.Plug(qtr5sim::MakeUnit(ConfigOf(data, size)));
    std::vector<simkm::usb::FunctionInfo> functions = usb.Functions(port);
    outcome.functions = functions.size();
    for (size_t i = 0; i < functions.size(); i++) {
        // A function that does not start is no failure and does not keep the remaining ones from
        // being tried. The flags byte is left out of the data used as MIDI traffic.
        if (!RunFunction(functions[i].pdo, data + 1, size - 1)) continue;
        outcome.started++;
        if (i == 0) outcome.audioStarted = true;
    }
    // Only after the loop, because each RunFunction works on one of these device objects.
    usb.DeletePdos(port);
    return outcome;
}

// Builds the layout that ConfigOf takes apart. An empty configuration gives a single byte, which
// Run turns away.
std::vector<uint8_t> Encode(uint8_t flags, const std::vector<uint8_t>& configuration) {
    std::vector<uint8_t> input(configuration.size() + 1);
    input[0] = flags;
    std::copy(configuration.begin(), configuration.end(), input.begin() + 1);
    return input;
}

}  // namespace fuzzinput
