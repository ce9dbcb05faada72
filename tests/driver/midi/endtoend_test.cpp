// MIDI through the whole path as an application sees it: the client opens
// the unit's "Midi" filter through KS, writes MIDI bytes to a cable and reads
// them back through the unit's loopback (or from its test source), with the
// port, the miniport, its streams and the USB-MIDI pipes in between.
#include "clientunit.h"

#include <ksmedia.h>
#include <simkm/devices.h>

#include <thread>

namespace {

using namespace miditest;
Messages Assemble(const std::vector<UCHAR>& bytes) { return MidiMessageAssembler().Add(bytes); }

TEST(MidiEndToEndTest, EveryMessageKindComesBackExact) {
    struct Case {
        const char* name;
        std::vector<UCHAR> bytes;
    } cases[] = {
        {"NoteOnAndOff", {0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00}},
        {"RunningStatus", {0x91, 0x3C, 0x7F, 0x3E, 0x7F, 0x40, 0x00}},
        {"ControlProgramPressureBend", {0xB2, 0x07, 0x64, 0xC2, 0x05, 0xD2, 0x30, 0xA2, 0x3C, 0x10, 0xE2, 0x00, 0x40}},
        {"SystemCommon", {0xF1, 0x23, 0xF2, 0x10, 0x20, 0xF3, 0x05, 0xF6}},
        {"SysEx", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {"RealTimeInsideMessages", {0x90, 0xF8, 0x3C, 0x7F, 0xF0, 0x01, 0xFA, 0x02, 0xF7, 0xFE, 0xFF}},
        {"SysExClosedByAStatus", {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40}},
    };
    ClientUnit client;
    for (unsigned cable : {0u, 1u}) {
        client.Input(cable);  // running before anything comes back
        for (const Case& c : cases) {
            Messages expected = Assemble(c.bytes);
            ASSERT_EQ(client.Output(cable).Send(c.bytes), STATUS_SUCCESS) << c.name;
            EXPECT_EQ(client.Receive(cable, expected.size()), expected) << c.name << " on cable " << cable;
        }
    }
}

TEST(MidiEndToEndTest, SysExOfEveryLengthFrom1To1000Bytes) {
    ClientUnit client;
    client.Input(0);
    for (size_t length = 1; length <= 1000; ++length) {
        std::vector<UCHAR> message = {0xF0};
        for (size_t i = 0; i < length; ++i) message.push_back(static_cast<UCHAR>((length + i) & 0x7F));
        message.push_back(0xF7);
        ASSERT_EQ(client.Output(0).Send(message), STATUS_SUCCESS);
        ASSERT_EQ(client.Receive(0, 1), Messages{message}) << "length " << length;
    }
}

TEST(MidiEndToEndTest, SixteenCablesBusyAtOnceStayApart) {
    UnitConfig config = Loopback();
    config.midiInJacks = 16;
    config.midiOutJacks = 16;
    ClientUnit client(config);
    ASSERT_EQ(client.filter->OutputCables(), 16u);
    ASSERT_EQ(client.filter->InputCables(), 16u);
    for (unsigned cable = 0; cable < 16; ++cable) {
        client.Input(cable);
        client.Output(cable);
    }
    constexpr unsigned kMessages = 200;
    std::vector<std::thread> senders;
    for (unsigned cable = 0; cable < 16; ++cable) {
        senders.emplace_back([&, cable] {
            for (unsigned n = 0; n < kMessages; ++n)
                client.outputs[cable]->Send({static_cast<UCHAR>(0x90 | cable), static_cast<UCHAR>(n & 0x7F), 0x40});
        });
    }
    for (auto& sender : senders) sender.join();
    for (unsigned cable = 0; cable < 16; ++cable) {
        Messages received = client.Receive(cable, kMessages);
        ASSERT_EQ(received.size(), kMessages) << cable;
        for (unsigned n = 0; n < kMessages; ++n)
            ASSERT_EQ(received[n],
                      (std::vector<UCHAR>{static_cast<UCHAR>(0x90 | cable), static_cast<UCHAR>(n & 0x7F), 0x40}));
    }
}

// More than the render ring holds, in writes that the port offers again
// until the drain made room: everything arrives, in order.
TEST(MidiEndToEndTest, ABurstBeyondTheRenderRingArrivesWhole) {
    ClientUnit client(Loopback(adaptertest::AtSpeed(Speed::Full)), SlowerUnit());
    constexpr unsigned kMessages = 3 * MIDI_RENDER_RING_PACKETS;
    client.Input(0);
    std::thread sender([&] {
        std::vector<std::pair<ULONG, std::vector<UCHAR>>> events;
        for (unsigned n = 0; n < kMessages; ++n) {
            events.push_back({0, {0x90, static_cast<UCHAR>(n >> 7 & 0x7F), static_cast<UCHAR>(n & 0x7F)}});
            if (events.size() == 2000) {
                EXPECT_EQ(client.Output(0).SendEvents(events), STATUS_SUCCESS);
                events.clear();
            }
        }
        if (!events.empty()) {
            EXPECT_EQ(client.Output(0).SendEvents(events), STATUS_SUCCESS);
        }
    });
    Messages received = client.Receive(0, kMessages);
    sender.join();
    EXPECT_EQ(client.unit.Unit().MidiOutPackets().size(), kMessages);
    ASSERT_EQ(received.size(), kMessages);
    for (unsigned n = 0; n < kMessages; ++n)
        ASSERT_EQ(received[n],
                  (std::vector<UCHAR>{0x90, static_cast<UCHAR>(n >> 7 & 0x7F), static_cast<UCHAR>(n & 0x7F)}));
}

// The read that failed while the function had no power starts again with
// the return to D0.
TEST(MidiEndToEndTest, PowerDownAndUpMidStream) {
    ClientUnit client;
    ASSERT_EQ(client.Output(0).Send({0x90, 0x3C, 0x7F}), STATUS_SUCCESS);
    ASSERT_EQ(client.Receive(0, 1).size(), 1u);
    CMiniportMidi* miniport = client.unit.Adapter()->GetMidiMiniport();
    ASSERT_NE(miniport, nullptr);
    client.unit.Unit().SetMidiSuspended(true);
    ASSERT_EQ(simkm::devices::SetDevicePower(client.unit.Pdo(), PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return MidiPeer(miniport).Idle(TRUE) != FALSE; }));
    client.unit.Unit().SetMidiSuspended(false);
    ASSERT_EQ(simkm::devices::SetDevicePower(client.unit.Pdo(), PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_EQ(client.Output(0).Send({0x80, 0x3C, 0x00}), STATUS_SUCCESS);
    EXPECT_EQ(client.Receive(0, 1), (Messages{{0x80, 0x3C, 0x00}}));
}

// Pulled while messages flow: writes and reads end without a crash, the
// client closes everything, and the driver goes with nothing left behind.
TEST(MidiEndToEndTest, RemovalMidStream) {
    ClientUnit client;
    std::atomic<bool> stop{false};
    client.Input(0);
    std::thread sender([&] {
        while (!stop) client.Output(0).Send({0x90, 0x3C, 0x7F});
    });
    EXPECT_GE(client.Receive(0, 10).size(), 10u);
    client.unit.Pull();
    stop = true;
    sender.join();
    EXPECT_EQ(client.Output(0).Send({0x80, 0x3C, 0x00}), STATUS_DEVICE_NOT_CONNECTED);
    std::shared_ptr<simkm::io::UserFile> pin;
    EXPECT_EQ(client.filter->CreatePin(1, midiclient::MidiStreamFormat(), &pin), STATUS_DELETE_PENDING);
    client.inputs.clear();
    client.outputs.clear();
    client.filter.reset();
    client.unit.DeletePdos();
}

// The port as KS has it: only streaming pins, one instance each, in the MIDI
// format; stream requests only on a pin that is not stopped, well formed.
TEST(MidiPortTest, PinsAndStreamRequestsAreChecked) {
    ClientUnit client;
    MidiFilter& filter = *client.filter;
    std::vector<UCHAR> value;
    ASSERT_EQ(filter.PinProperty(0, KSPROPERTY_PIN_CTYPES, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, (std::vector<UCHAR>{8, 0, 0, 0}));
    std::shared_ptr<simkm::io::UserFile> pin;
    KSDATAFORMAT wave = midiclient::MidiStreamFormat();
    wave.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    EXPECT_EQ(filter.CreatePin(2, midiclient::MidiStreamFormat(), &pin), STATUS_INVALID_DEVICE_REQUEST);  // bridge
    EXPECT_EQ(filter.CreatePin(8, midiclient::MidiStreamFormat(), &pin), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter.CreatePin(0, wave, &pin), STATUS_NO_MATCH);
    ASSERT_EQ(filter.CreatePin(0, midiclient::MidiStreamFormat(), &pin), STATUS_SUCCESS);
    std::shared_ptr<simkm::io::UserFile> second;
    EXPECT_EQ(filter.CreatePin(0, midiclient::MidiStreamFormat(), &second), STATUS_DEVICE_BUSY);
    ASSERT_EQ(filter.PinProperty(0, KSPROPERTY_PIN_CINSTANCES, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, (std::vector<UCHAR>{1, 0, 0, 0, 1, 0, 0, 0}));

    KSSTATE state = KSSTATE_RUN;
    ASSERT_EQ(midiclient::GetPinState(pin, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
    KSSTREAM_HEADER header = {};
    header.Size = sizeof(header);
    EXPECT_EQ(midiclient::DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, &header, sizeof(header), nullptr, 0),
              STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(midiclient::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // An event that runs past its header's data, and a header of the wrong size.
    UCHAR data[12] = {0, 0, 0, 0, 9, 0, 0, 0, 0x90, 0x3C, 0x7F, 0};
    header.Data = data;
    header.FrameExtent = header.DataUsed = sizeof(data);
    EXPECT_EQ(midiclient::DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, &header, sizeof(header), nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(midiclient::DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, &header, sizeof(header) - 4, nullptr, 0),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(midiclient::DeviceIoControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &header, sizeof(header)),
              STATUS_INVALID_DEVICE_REQUEST);  // a render pin
    simkm::io::CloseUserFile(pin);
}

}  // namespace
