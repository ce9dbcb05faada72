// The malformed sets that break entity, streaming and header fields: each
// breaks the one field it names and leaves the set walkable to its end.
#include "sim/descriptorwriter.h"
#include "sim/malformedsets.h"
#include "sim/unitdescriptors.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace qtr5sim {
namespace {

// Runs each kind of malformed configuration set through one parameterised test. At both SuperSpeed
// and full speed, the test builds the set, checks that the descriptor walk covers its whole
// length, then hands the bytes to the row's own check. Most checks find the broken descriptor
// through FindIn and compare raw bytes at fixed offsets. Last, the unit built for the same
// malformation must carry identical bytes.
struct Found {
    size_t offset;
    std::vector<UCHAR> bytes;
};

// The first descriptor after the interface descriptor (number, alternate)
// matching the predicate, before the next interface descriptor.
std::optional<Found> FindIn(const std::vector<UCHAR>& set, int number, int alternate,
                            const std::function<bool(const std::vector<UCHAR>&)>& match) {
    bool inside = false;
    for (const DescriptorRef& ref : ListDescriptors(set)) {
        // The end is clamped to the set, so a descriptor whose length runs past it gives a shorter
        // copy, not a read out of bounds.
        std::vector<UCHAR> bytes(set.begin() + ref.offset, set.begin() + std::min(set.size(), ref.offset + ref.length));
        if (ref.type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // Each interface descriptor resets the flag, which ends the search range at the next
            // alternate setting. Interface descriptors themselves never reach the predicate.
            inside = bytes[2] == number && bytes[3] == alternate;
            continue;
        }
        if (inside && match(bytes)) return Found{ref.offset, bytes};
    }
    return std::nullopt;
}

auto Entity(UCHAR subtype, UCHAR id) {
    return [=](const std::vector<UCHAR>& d) {
        return d[1] == kCsInterface && d[2] == subtype && d.size() > 3 && d[3] == id;
    };
}
auto ClassSpecific(UCHAR subtype) {
    return [=](const std::vector<UCHAR>& d) { return d[1] == kCsInterface && d.size() > 2 && d[2] == subtype; };
}

struct Case {
    const char* name;
    Malformation malformation;
    std::function<void(const std::vector<UCHAR>&)> check;
};

const Case kCases[] = {
    {"TerminalCutShort", Malformation::TerminalCutShort,
     [](const std::vector<UCHAR>& set) {
         auto terminal = FindIn(set, 0, 0, Entity(2, kPlaybackInputTerminal));
         ASSERT_TRUE(terminal);
         // A UAC 2.0 input terminal takes 17 bytes; 12 stops inside the channel bitmap at offsets
         // 9 to 12.
         EXPECT_EQ(terminal->bytes.size(), 12u);
     }},
    {"EndpointCountPastEnd", Malformation::EndpointCountPastEnd,
     [](const std::vector<UCHAR>& set) {
         // FindIn skips interface descriptors, so this case walks the list itself. The flag makes
         // the test fail if no capture alternate 1 turns up.
         bool checked = false;
         for (const DescriptorRef& ref : ListDescriptors(set)) {
             if (ref.type == USB_INTERFACE_DESCRIPTOR_TYPE && set[ref.offset + 2] == kCaptureInterface &&
                 set[ref.offset + 3] == 1) {
                 EXPECT_EQ(set[ref.offset + 4], 2);
                 checked = true;
             }
         }
         EXPECT_TRUE(checked);
         auto second = FindIn(set, kCaptureInterface, 1, [](const std::vector<UCHAR>& d) {
             return d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[2] != kCaptureEndpoint;
         });
         EXPECT_FALSE(second);
     }},
    {"Uac1ControlSizePastEnd", Malformation::Uac1ControlSizePastEnd,
     [](const std::vector<UCHAR>& set) {
         auto unit = FindIn(set, 0, 0, Entity(6, kPlaybackFeatureUnit));
         ASSERT_TRUE(unit);
         EXPECT_EQ(unit->bytes[5], 64);
         // Byte 5 is the size of one control bitmap. The master bitmap alone would fill offsets 6
         // to 69, and the string index makes 71 bytes.
         EXPECT_LT(unit->bytes.size(), 7u + 64u);
     }},
    {"SelectorPairCycle", Malformation::SelectorPairCycle,
     [](const std::vector<UCHAR>& set) {
         auto first = FindIn(set, 0, 0, Entity(11, kClockSelectorId));
         auto second = FindIn(set, 0, 0, Entity(11, 42));
         ASSERT_TRUE(first && second);
         EXPECT_EQ(first->bytes[5], 42);
         EXPECT_EQ(second->bytes[4], 1);
         // Following first inputs leads from kClockSelectorId to 42 and back, so that path never
         // reaches a clock source.
         EXPECT_EQ(second->bytes[5], kClockSelectorId);
     }},
    {"SelectorInputNamesTerminal", Malformation::SelectorInputNamesTerminal,
     [](const std::vector<UCHAR>& set) {
         auto selector = FindIn(set, 0, 0, Entity(11, kClockSelectorId));
         ASSERT_TRUE(selector);
         EXPECT_EQ(selector->bytes[5], kPlaybackInputTerminal);
     }},
    {"TerminalLinkWrongKind", Malformation::TerminalLinkWrongKind,
     [](const std::vector<UCHAR>& set) {
         auto general = FindIn(set, kPlaybackInterface, 1, ClassSpecific(1));
         ASSERT_TRUE(general);
         // Byte 3 is the terminal link. Playback data enters the function through an input
         // terminal, so an output terminal's ID is the wrong kind.
         EXPECT_EQ(general->bytes[3], kPlaybackOutputTerminal);
     }},
    {"AcTotalPastInterface", Malformation::AcTotalPastInterface,
     [](const std::vector<UCHAR>& set) {
         auto header = FindIn(set, 0, 0, ClassSpecific(1));
         ASSERT_TRUE(header);
         size_t playback = 0;
         for (const DescriptorRef& ref : ListDescriptors(set)) {
             if (ref.type == USB_INTERFACE_DESCRIPTOR_TYPE && set[ref.offset + 2] == kPlaybackInterface) {
                 playback = ref.offset;
                 break;
             }
         }
         // The total length at offset 6 counts from the header's own start. With the header at 50
         // and playback at 200 it would be 170, ending at 220.
         EXPECT_EQ(header->offset + ReadU16(set, header->offset + 6), playback + 20);
     }},
    {"AcTotalCutsEntity", Malformation::AcTotalCutsEntity,
     [](const std::vector<UCHAR>& set) {
         auto header = FindIn(set, 0, 0, ClassSpecific(1));
         auto last = FindIn(set, 0, 0, Entity(3, kCaptureOutputTerminal));
         ASSERT_TRUE(header && last);
         // The total ends four bytes before the terminal does, so the terminal starts inside the
         // range and finishes outside it.
         EXPECT_EQ(header->offset + ReadU16(set, header->offset + 6), last->offset + last->bytes.size() - 4);
     }},
    {"GeneralCutShort", Malformation::GeneralCutShort,
     [](const std::vector<UCHAR>& set) {
         auto general = FindIn(set, kPlaybackInterface, 1, ClassSpecific(1));
         ASSERT_TRUE(general);
         EXPECT_EQ(general->bytes.size(), 8u);
         auto other = FindIn(set, kPlaybackInterface, 2, ClassSpecific(1));
         ASSERT_TRUE(other);
         EXPECT_EQ(other->bytes.size(), 16u);
     }},
    {"Uac1FrequenciesPastEnd", Malformation::Uac1FrequenciesPastEnd,
     [](const std::vector<UCHAR>& set) {
         auto format = FindIn(set, kPlaybackInterface, 1, ClassSpecific(2));
         ASSERT_TRUE(format);
         EXPECT_EQ(format->bytes[7], 20);
         // Rates take three bytes each from offset 8, so the 20 claimed would need 68 bytes.
         EXPECT_LT(format->bytes.size(), 8u + 3 * 20);
     }},
    {"AcHeaderShort", Malformation::AcHeaderShort,
     [](const std::vector<UCHAR>& set) {
         auto header = FindIn(set, 0, 0, ClassSpecific(1));
         ASSERT_TRUE(header);
         EXPECT_EQ(header->bytes.size(), 7u);
         EXPECT_EQ(ReadU16(set, header->offset + 3), 0x0200);
         // Seven bytes keep only the low byte of the total length at offset 6. A 16-bit read there
         // takes this 8 as its high byte and gives at least 2048.
         EXPECT_EQ(set[header->offset + 7], 8);  // the clock source that follows
     }},
    {"OutputTerminalCutShort", Malformation::OutputTerminalCutShort,
     [](const std::vector<UCHAR>& set) {
         auto terminal = FindIn(set, 0, 0, Entity(3, kPlaybackOutputTerminal));
         ASSERT_TRUE(terminal);
         EXPECT_EQ(terminal->bytes.size(), 9u);
         // The clock ID is the last byte left; the controls and string index of the 12-byte form
         // are gone.
         EXPECT_EQ(terminal->bytes[8], kClockSelectorId);
     }},
    {"ClockSourceCutShort", Malformation::ClockSourceCutShort,
     [](const std::vector<UCHAR>& set) {
         auto clock = FindIn(set, 0, 0, Entity(10, 40));
         ASSERT_TRUE(clock);
         EXPECT_EQ(clock->bytes.size(), 5u);
         auto other = FindIn(set, 0, 0, Entity(10, 39));
         ASSERT_TRUE(other);
         EXPECT_EQ(other->bytes.size(), 8u);
     }},
};

class NewMalformations : public ::testing::TestWithParam<Case> {};

TEST_P(NewMalformations, BreakWhatTheyNameAndStayWalkable) {
    for (Speed speed : {Speed::Super, Speed::Full}) {
        UnitConfig base;
        base.speed = speed;
        std::vector<UCHAR> set = MalformedConfiguration(base, GetParam().malformation);
        std::vector<DescriptorRef> list = ListDescriptors(set);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().offset + list.back().length, set.size());
        // Offset 2 is the configuration's total length, which must still match after a case
        // removes or adds bytes.
        EXPECT_EQ(ReadU16(set, 2), set.size());
        // A failed ASSERT inside the check returns only from the lambda, so the comparison below
        // and the other speed still run.
        GetParam().check(set);

        UnitConfig unit = MalformedUnit(base, GetParam().malformation);
        ASSERT_TRUE(unit.rawConfiguration);
        EXPECT_EQ(*unit.rawConfiguration, set);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, NewMalformations, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qtr5sim
