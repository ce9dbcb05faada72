// Device data and control-code answers as outside input: a stand-in unit
// whose hardware IDs, description, interfaces and answers each test chooses.
#include <windows.h>

#include <asiocontrol.h>
#include <simum/devicedata.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "answerdriver.h"
#include "deviceenumeration.h"
#include "devicerequests.h"
#include "hosttest.h"

namespace {

// Feeds the unit list and the request functions with device data and answers that a real unit
// would not give, such as text without a NUL, short replies and refusals. Start describes the
// device, sets the usual answers and starts a host with the answering driver; a test then changes
// single answers or overrides a registry property and builds the list again. Answers are looked up
// when a request arrives, so they can change while the host runs, whereas the device's IDs,
// description and interfaces are fixed at its start.
constexpr int32_t kUnsuccessful = static_cast<int32_t>(0xC0000001);

std::u16string Target() { return TargetHardwareIds[0]; }

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) c = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    return text;
}

// Gives two bytes per character and adds no NUL, so the registry overrides made from it are
// unterminated unless the text itself contains one.
std::vector<BYTE> Bytes(const std::u16string& text) {
    std::vector<BYTE> bytes(text.size() * sizeof(char16_t));
    memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// The supported ID is second in the list, after a longer one with a revision, so a unit is found
// when more than the first ID is compared.
answer::DeviceSpec Supported() {
    answer::DeviceSpec spec;
    spec.hardwareIds = {u"USB\\VID_3A51&PID_0105&REV_0100&MI_00", Target()};
    return spec;
}

class AnsweringUnitTest : public ::testing::Test {
protected:
    void Start(const answer::DeviceSpec& spec = Supported()) {
        // Has to come before the SetAnswer calls because it empties the table of answers.
        answer::SetDevice(spec);
        answer::SetAnswer(IOCTL_GET_USB_SPEED, answer::ULongAnswer(3));
        answer::SetAnswer(IOCTL_GET_SAMPLE_RATE, answer::ULongAnswer(48000));
        // Speed and serial are both needed for the unit to be listed; a test that refuses either
        // one gets an empty list.
        answer::SetAnswer(IOCTL_GET_SERIAL_NUMBER, answer::TextAnswer(u"ANS1"));
        qtr5host::HostConfig config;
        config.drivers.push_back({"qtr5answer", answer::DriverEntry});
        host = std::make_unique<qtr5test::TestHost>(config);
    }
    // The overrides are kept by instance ID, and these tests all use the same one. Clearing them
    // keeps one test's property out of the next.
    void TearDown() override { simum::ClearRegistryPropertyOverrides(); }

    // The one item the list holds, or NULL.
    DevInfoItem* OnlyItem() {
        // Builds the list anew on each call, so tests take the item again after changing a
        // property instead of keeping the earlier pointer.
        list.makeActiveDeviceList();
        // An item at index 1 means two or more units and gives NULL; an empty list gives NULL
        // through GetItem(0).
        return list.GetItem(1) == NULL ? list.GetItem(0) : NULL;
    }

    std::unique_ptr<qtr5test::TestHost> host;
    CDevInfo list;
};

TEST_F(AnsweringUnitTest, AUnitIsListedByAnyOfItsHardwareIdsInAnyCase) {
    answer::DeviceSpec spec = Supported();
    // The matching ID is both second in the list and in lower case, which tests position and case
    // together.
    spec.hardwareIds = {u"USB\\VID_3A51&PID_0105&REV_0100&MI_00", Lower(Target())};
    Start(spec);
    DevInfoItem* item = OnlyItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::u16string(item->GetSerialText()), u"ANS1");
    EXPECT_EQ(std::u16string(item->GetInstanceId()), u"ROOT\\MEDIA\\0001");
    EXPECT_EQ(std::u16string(item->description), u"Answering unit");
}

TEST_F(AnsweringUnitTest, InterfacesThatCannotServeAreLeftOut) {
    // The two functions run at different times: device edits the description before Start, answers
    // replaces single replies after it. Replies set earlier would be cleared by Start.
    struct Case {
        const char* name;
        std::function<void(answer::DeviceSpec*)> device;
        std::function<void()> answers;
    };
    // In each case one thing differs from a unit that would be listed. In the last, the reference
    // string alone has 255 characters, 5 for "wave_" and 250 more, and the rest of the interface
    // path comes on top.
    const std::vector<Case> cases = {
        {"another device", [](answer::DeviceSpec* spec) { spec->hardwareIds = {u"USB\\VID_3A51&PID_0106&MI_00"}; },
         [] {}},
        {"no wave interface",
         [](answer::DeviceSpec* spec) {
             spec->references = {u"midi", u"topology"};
         },
         [] {}},
        {"full speed", [](answer::DeviceSpec*) {},
         [] { answer::SetAnswer(IOCTL_GET_USB_SPEED, answer::ULongAnswer(0)); }},
        {"speed refused", [](answer::DeviceSpec*) {},
         [] {
             answer::SetAnswer(IOCTL_GET_USB_SPEED, {kUnsuccessful, {}});
         }},
        {"serial refused, speed answered", [](answer::DeviceSpec*) {},
         [] {
             answer::SetAnswer(IOCTL_GET_SERIAL_NUMBER, {kUnsuccessful, {}});
         }},
        {"interface path of 300 characters",
         [](answer::DeviceSpec* spec) { spec->references = {u"wave_" + std::u16string(250, u'x')}; }, [] {}},
    };
    for (const Case& c : cases) {
        answer::DeviceSpec spec = Supported();
        c.device(&spec);
        Start(spec);
        c.answers();
        list.makeActiveDeviceList();
        EXPECT_TRUE(list.IsEmpty()) << c.name;
        // Ends this host before the next Start. The assignment there builds the new host first and
        // destroys the old one afterwards, so without this line two would exist at once.
        host.reset();
    }
}

TEST_F(AnsweringUnitTest, AUnitWithTwoWaveInterfacesIsListedOnce) {
    answer::DeviceSpec spec = Supported();
    // Both wave interfaces belong to one device. OnlyItem would answer NULL if each of them became
    // an item.
    spec.references = {u"wave_44100", u"midi", u"wave_48000"};
    Start(spec);
    DevInfoItem* item = OnlyItem();
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(list.SelectByIndex(0));
}

TEST_F(AnsweringUnitTest, ALongDescriptionIsCutAndAnUnterminatedOneStaysInItsBuffer) {
    answer::DeviceSpec spec = Supported();
    spec.description = std::u16string(500, u'd');
    Start(spec);
    DevInfoItem* item = OnlyItem();
    ASSERT_NE(item, nullptr);
    // One place of the buffer is kept for the NUL, so 500 characters are cut to one fewer than it
    // holds.
    EXPECT_EQ(std::u16string(item->description), std::u16string(DEVINFO_DESCRIPTION_CHARS - 1, u'd'));
    // The same text without its NUL, and an odd byte count.
    for (size_t bytes : {size_t{1000}, size_t{999}, size_t{3}}) {
        std::vector<BYTE> text = Bytes(std::u16string(500, u'e'));
        text.resize(bytes);
        simum::OverrideRegistryProperty(spec.instanceId, SPDRP_DEVICEDESC, REG_SZ, text);
        item = OnlyItem();
        ASSERT_NE(item, nullptr) << bytes;
        // 1000 bytes are 500 characters and 999 are 499 whole ones, both cut to 127. 3 bytes give
        // a single character, the odd byte being dropped.
        EXPECT_EQ(std::u16string(item->description), std::u16string(bytes < 126 ? bytes / 2 : 127, u'e')) << bytes;
    }
}

TEST_F(AnsweringUnitTest, HardwareIdListsWithoutTheirDoubleNulAreReadWithinTheirBytes) {
    Start();
    const std::u16string instance = Supported().instanceId;
    struct Case {
        std::u16string text;  // without any NUL beyond those written
        bool listed;
    };
    // The last entry is the beginning of a supported ID, which must not count as a match.
    const std::vector<Case> cases = {
        {u"OTHER" + std::u16string(1, u'\0') + Target(), true},  // no NUL after the last ID
        {Target(), true},                                        // one ID, no NUL at all
        {u"OTHER" + std::u16string(1, u'\0'), false},            // one NUL only
        {std::u16string(1, u'\0') + Target(), false},            // the empty string ends the list
        {Target().substr(0, 10), false},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bytes = Bytes(c.text);
        // The bytes go in as they are, with no NUL added, so the reader has to stop at the byte
        // count.
        simum::OverrideRegistryProperty(instance, SPDRP_HARDWAREID, REG_MULTI_SZ, bytes);
        list.makeActiveDeviceList();
        EXPECT_EQ(list.HasItems(), c.listed) << c.text.size();
        // An odd byte count drops the last half character.
        bytes.push_back('U');
        // The added byte is half a character. Were it read as part of the text, an unterminated
        // last ID would become longer and no longer match.
        simum::OverrideRegistryProperty(instance, SPDRP_HARDWAREID, REG_MULTI_SZ, bytes);
        list.makeActiveDeviceList();
        EXPECT_EQ(list.HasItems(), c.listed) << c.text.size() << " and one byte";
    }
}

TEST_F(AnsweringUnitTest, ASerialOfTheWholeFieldWithoutNulIsCutToStayTerminated) {
    Start();
    // 256 characters fill 512 bytes and leave no room for a NUL. The item keeps 255 of them and
    // ends the text itself.
    answer::SetAnswer(IOCTL_GET_SERIAL_NUMBER, answer::TextAnswer(std::u16string(256, u'S')));
    DevInfoItem* item = OnlyItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::u16string(item->GetSerialText()), std::u16string(255, u'S'));
    DevInfoItem copy = *item;
    // Equal items must not sort before each other in either direction, or sorting the list would
    // have no defined result.
    EXPECT_FALSE(copy < *item);
    EXPECT_FALSE(*item < copy);
}

TEST_F(AnsweringUnitTest, TheSerialRequestKeepsToTheCallersLength) {
    Start();
    answer::SetAnswer(IOCTL_GET_SERIAL_NUMBER, answer::TextAnswer(u"LONGER-SERIAL"));
    DevInfoItem* item = OnlyItem();
    ASSERT_NE(item, nullptr);
    BYTE buffer[32];
    for (ULONG length : {2u, 3u, 8u, 9u}) {
        memset(buffer, 0xCD, sizeof buffer);
        ASSERT_TRUE(item->GetSerialNumber(buffer, length)) << length;
        // Half the length, rounded down, less one for the NUL: 2 and 3 bytes give no characters, 8
        // and 9 give the three of "LON".
        const size_t characters = length / 2 - 1;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)),
                  std::u16string(u"LONGER-SERIAL", characters));
        // The 0xCD fill shows that nothing was written from the caller's length onwards.
        for (size_t at = length; at < sizeof buffer; ++at) ASSERT_EQ(buffer[at], 0xCD) << length << " at " << at;
    }
    EXPECT_FALSE(item->GetSerialNumber(NULL, 8));
    // One byte cannot hold even the NUL, which takes two.
    EXPECT_FALSE(item->GetSerialNumber(buffer, 1));
}

TEST_F(AnsweringUnitTest, ControlAnswersOfEveryLengthAreTakenOnlyWhenWhole) {
    Start();
    DevInfoItem* item = OnlyItem();
    ASSERT_NE(item, nullptr);
    for (size_t length = 0; length <= 8; ++length) {
        answer::Answer reply;
        reply.bytes.assign(length, 0);
        // The lowest byte comes first, so a reply of four or more bytes reads as 2 and a shorter
        // one is an incomplete number.
        if (length > 0) reply.bytes[0] = 2;
        answer::SetAnswer(IOCTL_GET_USB_SPEED, reply);
        answer::SetAnswer(IOCTL_GET_SAMPLE_RATE, reply);
        ULONG speed = 77;
        // The driver sends at most the 4 bytes asked for.
        EXPECT_EQ(item->GetUsbSpeed(&speed), length >= 4) << length;
        // A short reply comes with a success status, so the byte count has to be checked; the 77
        // shows that the output is left alone when the reply is not taken.
        EXPECT_EQ(speed, length >= 4 ? 2u : 77u) << length;
        EXPECT_EQ(QueryUsbSpeedByPath(item->GetDevicePath(), &speed), length >= 4) << length;
        ULONG rate[2] = {77, 77};
        EXPECT_EQ(QueryDeviceSampleRate(item, rate), length >= 4) << length;
    }
    answer::SetAnswer(IOCTL_ASIO_SET_CLOCK_SOURCE, {kUnsuccessful, {}});
    EXPECT_FALSE(SendClockSourceIoctl(item->GetDevicePath(), 40));
    answer::SetAnswer(IOCTL_ASIO_SET_CLOCK_SOURCE, {});
    // Setting a clock source expects no bytes back, so a success status with an empty reply is
    // enough here, unlike in the queries above.
    EXPECT_TRUE(SendClockSourceIoctl(item->GetDevicePath(), 40));
    EXPECT_FALSE(SendClockSourceIoctl(NULL, 40));
    EXPECT_FALSE(QueryDeviceSampleRate(NULL, NULL));
    EXPECT_FALSE(item->GetUsbSpeed(NULL));
}

}  // namespace
