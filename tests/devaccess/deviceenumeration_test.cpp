// The unit list over real units on the machine: order, speeds, selection,
// hot-plug between two enumerations, and the requests that fill an item.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deviceenumeration.h"
#include "devicerequests.h"
#include "unitsmachine.h"

namespace {

using qtr5test::BusSpeed;
using qtr5test::UnitsMachine;

// Checks the unit list against a simulated machine whose units are plugged and unplugged by the
// tests. The usual path is to plug units, build the list with makeActiveDeviceList, then read
// items by index or select one and ask which is active. The list is a snapshot: a change on the
// machine shows in it after the next build, while requests sent through an item reach the unit as
// it is now. The last test leaves the list out and looks units up by instance ID alone.
std::u16string Serial(const DevInfoItem* item) { return item ? item->GetSerialText() : u"<none>"; }

// Walks the indexes from 0 until GetItem answers NULL, so the result has the list's own order and
// length.
std::vector<std::u16string> Serials(CDevInfo& list) {
    std::vector<std::u16string> serials;
    for (int index = 0; list.GetItem(index) != NULL; ++index) serials.push_back(Serial(list.GetItem(index)));
    return serials;
}

// Every test gets a fresh machine and a list not yet built. The list is declared last and so is
// destroyed before the machine.
class DeviceEnumerationTest : public ::testing::Test {
protected:
    UnitsMachine machine;
    CDevInfo list;
};

// The serials are chosen so that case matters: by plain character codes B2 (0x42) and C3 would
// come before a1 (0x61), but the expected order is a1, B2, C3. A0 would come first and is missing
// because it runs at full speed.
TEST_F(DeviceEnumerationTest, UnitsAreListedInSerialOrderOnHighAndSuperSpeedOnly) {
    machine.Plug("B2", BusSpeed::High);
    machine.Plug("A0", BusSpeed::Full);
    machine.Plug("a1");
    machine.Plug("C3");
    ASSERT_TRUE(list.makeActiveDeviceList());
    ASSERT_EQ(Serials(list), (std::vector<std::u16string>{u"a1", u"B2", u"C3"}));
    // a1 was plugged without naming a speed and counts as SuperSpeed; B2 asked for high speed.
    EXPECT_EQ(list.GetItem(0)->GetKind(), static_cast<ULONG>(DEVINFO_KIND_SUPER_SPEED));
    EXPECT_EQ(list.GetItem(1)->GetKind(), static_cast<ULONG>(DEVINFO_KIND_HIGH_SPEED));
    for (int index = 0; index < 3; ++index) {
        std::u16string path = list.GetItem(index)->GetDevicePath();
        // The last five characters are the backslash and "asio", the part of the path that names
        // the interface's reference string.
        EXPECT_EQ(path.substr(path.size() - 5), u"\\asio");
        for (char16_t c : path) EXPECT_FALSE(c >= u'A' && c <= u'Z') << "lower case: " << path.size();
        EXPECT_FALSE(list.GetItem(index)->IsActive());
        EXPECT_NE(list.GetItem(index)->description[0], 0);
    }
    // Building the list selects nothing by itself; a selection has to be made afterwards.
    EXPECT_EQ(list.GetActiveItem(), nullptr);
}

TEST_F(DeviceEnumerationTest, TheStoredSelectionIsTheActiveItemAndOnlyIt) {
    machine.Plug("B2");
    int second = machine.Plug("a1");
    machine.Plug("C3");
    ASSERT_TRUE(list.makeActiveDeviceList());
    std::u16string stored = machine.InstanceId(second);
    // Adding 32 turns A (0x41) into a (0x61). The stored text now differs in case from the ID the
    // machine reports.
    for (char16_t& c : stored) c = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    ASSERT_TRUE(list.SelectByInstanceId(stored.c_str())) << "matched without regard to case";
    EXPECT_EQ(Serial(list.GetActiveItem()), u"a1");
    int active = -1;
    ASSERT_TRUE(list.FindActiveIndex(&active));
    // Plugged second, but index 0 after sorting by serial.
    EXPECT_EQ(active, 0);
    WCHAR id[DEVINFO_INSTANCE_ID_CHARS];
    ASSERT_TRUE(list.GetActiveInstanceId(id, DEVINFO_INSTANCE_ID_CHARS));
    // The answer has the unit's own spelling, not the lower-case text that selected it.
    EXPECT_EQ(std::u16string(id), machine.InstanceId(second));
    ASSERT_TRUE(list.SelectByIndex(2));
    EXPECT_EQ(Serial(list.GetActiveItem()), u"C3");
    // Selecting C3 has to clear the mark on a1, or two items would count as active.
    EXPECT_FALSE(list.GetItem(0)->IsActive());
}

TEST_F(DeviceEnumerationTest, AfterARebuildOrAFailedSelectionNoUnitIsAnsweredAsActive) {
    int first = machine.Plug("B2");
    machine.Plug("C3");
    ASSERT_TRUE(list.makeActiveDeviceList());
    ASSERT_TRUE(list.SelectByIndex(0));
    ASSERT_EQ(Serial(list.GetActiveItem()), u"B2");

    // B2 was the active item at index 0. After the rebuild C3 takes that index, so a selection
    // remembered as a bare number would pass to the wrong unit.
    machine.Unplug(first);
    ASSERT_TRUE(list.makeActiveDeviceList());
    EXPECT_EQ(Serials(list), std::vector<std::u16string>{u"C3"});
    EXPECT_EQ(list.GetActiveItem(), nullptr) << "index 0 now names another unit, which was not selected";

    ASSERT_TRUE(list.SelectByIndex(0));
    // A failed SelectByInstanceId drops the selection of C3 made just before. SelectIfPresent
    // behaves differently and keeps the old selection when the unit is absent.
    EXPECT_FALSE(list.SelectByInstanceId(u"USB\\VID_0000&PID_0000\\GONE"));
    EXPECT_EQ(list.GetActiveItem(), nullptr);
    EXPECT_EQ(list.GetFirstActiveItem(), nullptr);
    int active = 7;
    EXPECT_FALSE(list.FindActiveIndex(&active));
    // The 7 set beforehand shows that the output is left alone when there is no active item.
    EXPECT_EQ(active, 7);
}

TEST_F(DeviceEnumerationTest, AUnitPluggedOrUnpluggedBetweenEnumerationsIsSeenByTheNext) {
    int first = machine.Plug("B2");
    ASSERT_TRUE(list.makeActiveDeviceList());
    EXPECT_EQ(Serials(list), std::vector<std::u16string>{u"B2"});
    machine.Plug("a1");
    ASSERT_TRUE(list.makeActiveDeviceList());
    EXPECT_EQ(Serials(list), (std::vector<std::u16string>{u"a1", u"B2"}));
    machine.Unplug(first);
    ASSERT_TRUE(list.makeActiveDeviceList());
    EXPECT_EQ(Serials(list), std::vector<std::u16string>{u"a1"});
    // The item of the rebuilt list must lead to the unit still present, so a request through it
    // has to succeed.
    ULONG rate[2] = {};
    EXPECT_TRUE(QueryDeviceSampleRate(list.GetItem(0), rate));
}

TEST_F(DeviceEnumerationTest, UnitsWithoutSerialsKeepOneOrderByInstanceId) {
    int first = machine.Plug("");
    int second = machine.Plug("");
    ASSERT_TRUE(list.makeActiveDeviceList());
    // The serials tie, which leaves the instance ID to decide the order.
    ASSERT_EQ(Serials(list), (std::vector<std::u16string>{u"", u""}));
    std::u16string low = machine.InstanceId(first), high = machine.InstanceId(second);
    // Which of the two IDs sorts first is not assumed; the swap puts them in the order the list
    // should have, compared without regard to case.
    if (_wcsicmp(low.c_str(), high.c_str()) > 0) std::swap(low, high);
    EXPECT_EQ(std::u16string(list.GetItem(0)->GetInstanceId()), low);
    EXPECT_EQ(std::u16string(list.GetItem(1)->GetInstanceId()), high);
    // Whatever order they came in, one sorts before the other.
    const DevInfoItem before = *list.GetItem(0), after = *list.GetItem(1);
    EXPECT_TRUE(before < after);
    EXPECT_FALSE(after < before);
}

TEST_F(DeviceEnumerationTest, AnEmptyListAnswersNothingAndRefusesEveryIndex) {
    machine.Plug("F1", BusSpeed::Full);
    // Finding no usable unit is still a successful build: F1 is present but runs at full speed, so
    // the call returns true and the list is empty.
    ASSERT_TRUE(list.makeActiveDeviceList());
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.HasItems());
    EXPECT_EQ(list.GetActiveItem(), nullptr);
    EXPECT_FALSE(list.SelectByInstanceId(u"USB\\VID_3A51"));
    EXPECT_FALSE(list.SelectFirstFilter());
    EXPECT_FALSE(list.RequestSampleRateChangeAll(48000)) << "no unit, no request";
    WCHAR id[8] = u"x";
    EXPECT_FALSE(list.GetActiveInstanceId(id, 8));
}

TEST_F(DeviceEnumerationTest, IndexesOutsideTheListAndShortBuffersAreRefused) {
    machine.Plug("B2");
    ASSERT_TRUE(list.makeActiveDeviceList());
    // With one unit just index 0 is valid: -1 lies before the list, 1 is the first index past its
    // end and 1000 is far beyond.
    for (int index : {-1, 1, 1000}) {
        EXPECT_EQ(list.GetItem(index), nullptr) << index;
        EXPECT_FALSE(list.SelectByIndex(index)) << index;
    }
    ASSERT_TRUE(list.SelectFirstFilter());
    EXPECT_EQ(Serial(list.GetActiveItem()), u"B2");
    // Counts the characters without the NUL. A buffer of exactly this many is one short and is
    // refused, with an empty string written over "untouched"; one more character is enough.
    const size_t length = wcslen(list.GetItem(0)->GetInstanceId());
    WCHAR id[DEVINFO_INSTANCE_ID_CHARS] = u"untouched";
    EXPECT_FALSE(list.GetActiveInstanceId(id, static_cast<ULONG>(length)));
    EXPECT_EQ(id[0], 0);
    EXPECT_TRUE(list.GetActiveInstanceId(id, static_cast<ULONG>(length + 1)));
    EXPECT_FALSE(list.GetActiveInstanceId(NULL, 100));
    BOOL found = FALSE;
    ULONG active = 0;
    // Looks for the ID that the successful call with length + 1 left in the buffer.
    EXPECT_TRUE(list.FindByInstanceId(id, &found, &active));
    EXPECT_TRUE(found);
    EXPECT_EQ(active, 1u);
    EXPECT_FALSE(list.SelectIfPresent(u"USB\\VID_0000\\NONE"));
    EXPECT_TRUE(list.GetItem(0)->IsActive()) << "nothing changes for an absent unit";
}

TEST_F(DeviceEnumerationTest, RateSpeedAndSerialAreReadFromTheUnit) {
    machine.Plug("HS-7", BusSpeed::High);
    ASSERT_TRUE(list.makeActiveDeviceList());
    DevInfoItem* unit = list.GetItem(0);
    ASSERT_NE(unit, nullptr);
    ULONG rate[2] = {};
    ASSERT_TRUE(unit->GetSampleRate(rate));
    EXPECT_EQ(rate[0], 44100u) << "the rate a unit starts with when none is stored";
    ULONG speed = 0;
    ASSERT_TRUE(unit->GetUsbSpeed(&speed));
    EXPECT_EQ(speed, 2u);
    // The same speed must come by both routes, through the item and by its device path alone.
    ASSERT_TRUE(QueryUsbSpeedByPath(unit->GetDevicePath(), &speed));
    EXPECT_EQ(speed, 2u);
    BYTE serial[DEVINFO_SERIAL_BYTES];
    ASSERT_TRUE(unit->GetSerialNumber(serial, sizeof serial));
    // The bytes hold UTF-16 text with its NUL, so they can be read as a string directly.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(serial)), u"HS-7");
    // The list is not rebuilt, so the pointer still refers to its item. The requests must fail
    // rather than repeat the values read before.
    machine.Unplug(0);
    EXPECT_FALSE(unit->GetSampleRate(rate)) << "a unit gone since the enumeration";
    EXPECT_FALSE(unit->GetUsbSpeed(&speed));
}

// Changes the letters a to z and leaves digits and separators as they are.
std::u16string Upper(std::u16string text) {
    for (char16_t& c : text) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
    return text;
}

TEST_F(DeviceEnumerationTest, ClockSourcesAreLookedUpByTheWholeInstanceIdInAnyCase) {
    int unit = machine.Plug("CLK1");
    const std::u16string id = Upper(machine.InstanceId(unit));
    // This array hides the fixture's list inside the test, which builds no unit list: the calls
    // below find the unit from its instance ID.
    ULONG list[16] = {};
    ULONG size = 0;
    // A size of 0 makes the first call fail but fills in the size needed, which the second call
    // then passes back.
    EXPECT_FALSE(GetClockSourceList(id.c_str(), reinterpret_cast<PBYTE>(list), &size));
    ASSERT_GT(size, 0u) << "the size the property needs";
    ASSERT_LE(size, sizeof list);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(GetClockSourceList(id.c_str(), reinterpret_cast<PBYTE>(list), &size));
    std::string printed = ::testing::internal::GetCapturedStdout();
    const std::u16string listed = machine.InstanceId(unit);
    // The ID is expected as the machine spells it, although the caller passed it in upper case.
    // Copying it character by character into a narrow string works for ASCII text.
    EXPECT_NE(printed.find("check instance id " + std::string(listed.begin(), listed.end()) + "\n"), std::string::npos)
        << printed;
    ULONG current = 0;
    ASSERT_TRUE(GetClockSource(id.c_str(), &current));
    EXPECT_TRUE(SetClockSourceByInstanceId(machine.InstanceId(unit).c_str(), list[0]));
    EXPECT_TRUE(SetClockSourceByInstanceId(Upper(machine.InstanceId(unit)).c_str(), list[0]));

    // Part of an ID names no unit, nor does another unit's.
    const std::u16string part = id.substr(0, id.size() - 2);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(GetClockSource(part.c_str(), &current));
    EXPECT_FALSE(GetClockSource(u"", &current));
    // Set again to the whole array, so that a short buffer cannot be the reason for the refusal
    // below.
    size = sizeof list;
    EXPECT_FALSE(GetClockSourceList(part.c_str(), reinterpret_cast<PBYTE>(list), &size));
    ::testing::internal::GetCapturedStdout();
    // The ID lacks its last two characters, so a comparison by prefix or substring would wrongly
    // accept it.
    EXPECT_FALSE(SetClockSourceByInstanceId(part.c_str(), list[0]));
    EXPECT_FALSE(SetClockSourceByInstanceId(NULL, list[0]));
    EXPECT_FALSE(GetClockSource(NULL, &current));
}

}  // namespace
