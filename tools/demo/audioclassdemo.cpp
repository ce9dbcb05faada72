// Demo step: the driver's Audio Class model on virtual units. For each unit it
// prints the entity graph (each entity with what feeds it and the clock of
// the terminals), the streaming interfaces with their alternate settings, and
// per sample rate whether the rate is offered, the channels on the bus and
// the alternate setting a stereo stream of each bit depth would use.
#include "audioclassdemo.h"

#include "usb/usbaudiodevice.h"

#include <mmreg.h>
#include <simkm/usbbus.h>

#include "sim/qtr5unit.h"

#include <cstdio>
#include <string>

namespace demo {
namespace {

// A rate is looked up by exact match with a table row's lowest frequency, so a row spanning
// several rates would show up here only at its lowest one.
const ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
const ULONG kDepths[] = {16, 24, 32};

// Builds one line of the graph: the entity's name, what feeds it, then type and clock if it is a
// terminal.
std::string EntityLine(CAudioEntity* entity) {
    char name[64];
    entity->GetName(name, sizeof(name));
    std::string line = name;
    // Asks for input 0 only. A clock selector can have several inputs, so it is tested first below
    // and lists them all; any other entity shows this one source, or no arrow when it has none.
    ULONG source = entity->GetSourceID(0);
    if (CClockSelector* selector = AsClockSelector(entity)) {
        line += " <-";
        for (ULONG i = 0; i < selector->GetInputCount(); i++) line += " " + std::to_string(selector->GetInputs()[i]);
    } else if (source != AUDIO_ENTITY_NO_SOURCE) {
        line += " <- " + std::to_string(source);
    }
    if (CTerminal* terminal = AsTerminal(entity)) {
        char type[32];
        std::snprintf(type, sizeof(type), "  type %04X", terminal->GetTerminalType());
        line += type;
        // A terminal may have no clock entity, so the pointer is tested before its ID is read.
        if (terminal->GetClock() != NULL) line += "  clock " + std::to_string(terminal->GetClock()->GetID());
    }
    return line;
}

void PrintGraph(CUsbAudioDevice& device) {
    std::printf("    entities:");
    for (CAudioEntity* entity = device.GetEntities(); entity != NULL; entity = entity->GetNext()) {
        std::printf("\n      %s", EntityLine(entity).c_str());
    }
    std::printf("\n");
}

void PrintStreaming(CUsbAudioDevice& device) {
    for (StreamingInterfaceRecord* r = device.GetStreamingInterfaces(); r != NULL; r = r->Next) {
        std::printf("    interface %u: %s, terminal %u, %lu alternate settings\n", r->InterfaceNumber,
                    r->IsInput ? "capture" : "playback", r->Terminal->GetID(),
                    static_cast<unsigned long>(r->AlternateSettingCount));
        // Starts at 1 because alternate setting 0 of a USB streaming interface is the idle one
        // that carries no audio. The count includes it: a count of 3 prints settings 1 and 2.
        for (ULONG alt = 1; alt < r->AlternateSettingCount; alt++) {
            const AlternateSettingInfo& s = r->AlternateSettings[alt];
            // The lines below read through all three pointers, so a setting that lacks one of them
            // is passed over.
            if (s.DataEndpoint == NULL || s.FormatType == NULL || s.General == NULL) continue;
            const bool uac20 = device.IsAudioClass20();
            // The two class versions lay their descriptors out differently. In 2.0 the channel
            // count sits in the general descriptor at byte 10, and the format descriptor holds
            // container bytes and bits at 4 and 5. In 1.0 the format descriptor holds all three,
            // at bytes 4, 5 and 6.
            const unsigned channels = uac20 ? s.General[10] : s.FormatType[4];
            const unsigned container = uac20 ? s.FormatType[4] : s.FormatType[5];
            const unsigned bits = uac20 ? s.FormatType[5] : s.FormatType[6];
            std::printf("      alt %lu: %u channels, %u bits in %u bytes, endpoint %02X, %u-byte packets\n",
                        static_cast<unsigned long>(alt), channels, bits, container, s.DataEndpoint->bEndpointAddress,
                        s.DataEndpoint->wMaxPacketSize);
        }
    }
}

void PrintFormats(CUsbAudioDevice& device) {
    ULONG lowest = 0, highest = 0;
    device.GetSupportedRateRange(&lowest, &highest);
    std::printf("    rates %lu..%lu Hz; per rate (playback): bus channels, pin channels, stereo 16/24/32-bit alt\n",
                static_cast<unsigned long>(lowest), static_cast<unsigned long>(highest));
    const KSDATARANGE_AUDIO* streamRows = NULL;
    const KSDATARANGE_AUDIO* pinRows = NULL;
    ULONG streamCount = 0, pinCount = 0;
    // FALSE asks for the playback side in both calls, matching the playback interface passed to
    // ChooseAlternateSetting further down.
    device.GetStreamFormatTable(FALSE, &streamRows, &streamCount);
    device.GetPinDataRanges(FALSE, &pinRows, &pinCount);
    for (ULONG rate : kRates) {
        ULONG busChannels = 0, pinChannels = 0;
        // The search does not stop at a hit, so the last matching row gives the count. With no
        // matching row the count stays 0.
        for (ULONG i = 0; i < streamCount; i++) {
            if (streamRows[i].MinimumSampleFrequency == rate) busChannels = streamRows[i].MaximumChannels;
        }
        for (ULONG i = 0; i < pinCount; i++) {
            if (pinRows[i].MinimumSampleFrequency == rate) pinChannels = pinRows[i].MaximumChannels;
        }
        // The device's own check decides whether a rate is offered, not the tables, so an offered
        // rate without a row would print 0 channels.
        const bool offered = NT_SUCCESS(device.CheckSampleRate(rate));
        std::printf("      %6lu Hz: %s", static_cast<unsigned long>(rate), offered ? "offered " : "not offered");
        if (offered) {
            std::printf("  %2lu  %2lu ", static_cast<unsigned long>(busChannels),
                        static_cast<unsigned long>(pinChannels));
            for (ULONG bits : kDepths) {
                ULONG alternate = 0;
                // Asks for two-channel PCM at this depth and rate. A refusal prints "-" and does
                // not fail the step, since a unit need not carry each depth at each rate.
                NTSTATUS status = device.ChooseAlternateSetting(device.GetPlaybackInterface(), WAVE_FORMAT_PCM, 2, bits,
                                                                rate, NULL, NULL, &alternate);
                if (NT_SUCCESS(status)) {
                    std::printf(" %lu", static_cast<unsigned long>(alternate));
                } else {
                    std::printf(" -");
                }
            }
        }
        std::printf("\n");
    }
}

// Plugs one unit, runs the model on its first function and removes the unit again, so the next one
// starts on a bus without it. Returns false when the model is refused or has no playback
// interface.
bool RunUnit(simkm::usb::Bus& bus, const char* title, const qtr5sim::UnitConfig& config) {
    simkm::usb::PortId port = bus.Plug(qtr5sim::MakeUnit(config));
    // at() throws if the port has no function, where plain indexing would read past the end.
    PDEVICE_OBJECT pdo = bus.Functions(port).at(0).pdo;
    bool ok = false;
    {
        // The inner block ends the device's life before DeletePdos removes the device object it
        // was initialized on. Keep that order when moving code out of the block.
        CUsbAudioDevice device;
        ULONG midi = 0;
        NTSTATUS status = device.Initialize(pdo, 11, &midi);
        // Runs only after Initialize succeeded, so status keeps the first failure for the message
        // below.
        if (NT_SUCCESS(status)) status = device.SelectConfiguration();
        std::printf("  %s: Audio Class %s, %s\n", title, device.IsAudioClass20() ? "2.0" : "1.0",
                    NT_SUCCESS(status) ? "model started" : "model refused");
        if (NT_SUCCESS(status) && device.GetPlaybackInterface() != NULL) {
            PrintGraph(device);
            PrintStreaming(device);
            PrintFormats(device);
            ok = true;
        } else {
            std::printf("    status 0x%08X\n", static_cast<unsigned>(status));
        }
    }
    bus.DeletePdos(port);
    return ok;
}

}  // namespace

bool RunAudioClassDemo(simkm::usb::Bus& bus) {
    std::printf("Audio Class model of three virtual units\n");
    // Only speed and serial are set here; clock topology, layout and formats stay at the defaults
    // of UnitConfig, which the two units below override in part.
    qtr5sim::UnitConfig super;
    super.speed = simkm::usb::Speed::Super;
    super.serial = qtr5sim::UnitSerial(3);
    qtr5sim::UnitConfig high;
    high.speed = simkm::usb::Speed::High;
    high.serial = qtr5sim::UnitSerial(4);
    high.clockTopology = qtr5sim::ClockTopology::Direct;
    qtr5sim::UnitConfig full;
    full.speed = simkm::usb::Speed::Full;
    full.serial = qtr5sim::UnitSerial(5);
    full.layout = qtr5sim::AudioClassLayout::Uac10;
    full.altFormats = {{2, 16}, {3, 24}};
    bool ok = RunUnit(bus, "SuperSpeed unit, clock selector", super);
    // The call stands left of && so that this unit still runs after an earlier one failed.
    ok = RunUnit(bus, "HighSpeed unit, one clock", high) && ok;
    ok = RunUnit(bus, "full-speed unit", full) && ok;
    return ok;
}

}  // namespace demo
