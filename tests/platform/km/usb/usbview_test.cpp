// The composite split: which views a configuration yields, byte for byte, and
// the raw fallback for malformed sets.
#include "usbtestsupport.h"

#include "usbview.h"

namespace usbtest {
namespace {

using simkm::usb::FunctionView;
using simkm::usb::SplitConfiguration;

TEST(CompositeSplit, EachAssociationGetsItsOwnInterfacesBehindARewrittenHeader) {
    auto views = SplitConfiguration(CompositeConfiguration());
    ASSERT_EQ(views.size(), 2u);

    // Building each function alone gives the expected bytes: the same descriptors behind a header
    // with that function's own length and interface count. Interface numbers are not renumbered,
    // so the second view starts at 3.
    ConfigBuilder audio, midi;
    CompositeAudioFunction(audio);
    CompositeMidiFunction(midi);
    EXPECT_EQ(views[0].configuration, audio.Build());
    EXPECT_EQ(views[1].configuration, midi.Build());
    EXPECT_EQ(views[0].firstInterface, 0);
    EXPECT_EQ(views[0].interfaceCount, 3);
    EXPECT_EQ(views[1].firstInterface, 3);
    EXPECT_EQ(views[1].interfaceCount, 2);
    EXPECT_EQ(views[1].functionClass, 1);
    EXPECT_TRUE(views[0].partOfComposite && views[1].partOfComposite);
}

// Interface 0 has no association, so its view takes the class from the interface itself, 0xFE. The
// association's two interfaces stay together in the second view.
TEST(CompositeSplit, InterfacesOutsideEveryAssociationAreFunctionsOfTheirOwn) {
    Bytes config = ConfigBuilder()
                       .Interface(0, 0, 0, 0xFE)
                       .Association(1, 2, 1)
                       .Interface(1, 0, 0, 1, 1)
                       .Interface(2, 0, 1, 1, 2)
                       .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 512)
                       .Build();
    auto views = SplitConfiguration(config);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].configuration, ConfigBuilder().Interface(0, 0, 0, 0xFE).Build());
    EXPECT_EQ(views[0].functionClass, 0xFE);
    EXPECT_EQ(views[1].firstInterface, 1);
    EXPECT_EQ(views[1].interfaceCount, 2);
}

// Two interfaces without an association stay in one view, and the bytes come back unchanged.
TEST(CompositeSplit, ConfigurationWithoutAssociationsIsOneWholeDeviceView) {
    Bytes config = ConfigBuilder()
                       .Interface(0, 0, 0, 1, 1)
                       .Interface(1, 0, 2, 1, 3)
                       .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)
                       .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
                       .Build();
    auto views = SplitConfiguration(config);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].configuration, config);
    EXPECT_FALSE(views[0].partOfComposite);
    EXPECT_EQ(views[0].interfaceCount, 2);
}

struct MalformedCase {
    const char* name;
    Bytes bytes;
};

// Cuts bytes off the end but leaves the header's total length as it was. drop must not exceed the
// size.
Bytes Truncated(Bytes bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

Bytes WithByte(Bytes bytes, size_t offset, UCHAR value) {
    bytes[offset] = value;
    return bytes;
}

// Two associations, each over one interface; offsets: IAD 9, IF 17, IAD 26, IF 34.
Bytes TwoAssociations(UCHAR secondFirst, UCHAR secondCount) {
    // The arguments aim the second association: (1, 1) is well formed, (1, 2) also claims the
    // absent interface 2, (0, 2) claims interface 0 a second time, and (1, 0) covers nothing.
    return ConfigBuilder()
        .Association(0, 1, 1)
        .Interface(0, 0, 0, 1)
        .Association(secondFirst, secondCount, 1)
        .Interface(1, 0, 0, 1)
        .Build();
}

class MalformedSplitTest : public ::testing::TestWithParam<MalformedCase> {};

// Even an empty set must yield one view, holding exactly the input bytes.
TEST_P(MalformedSplitTest, FallsBackToTheRawSetAsOneFunction) {
    const Bytes& bytes = GetParam().bytes;
    auto views = SplitConfiguration(bytes);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].configuration, bytes);
    EXPECT_FALSE(views[0].partOfComposite);
}

// Starting from the 43-byte valid set, each patch breaks one rule. Dropping 4 bytes leaves 5 of
// the last interface's 9. A zero at 26 gives the second association no length to step over.
// ShortAssociation sets length 4 at both 26 and 30, so a walk goes 26, 30, 34 and meets the last
// interface in step; the association's length is then what is wrong, not the alignment after it.
INSTANTIATE_TEST_SUITE_P(
    Sets, MalformedSplitTest,
    ::testing::Values(MalformedCase{"Empty", {}}, MalformedCase{"ShortHeader", {9, 2, 9, 0, 0}},
                      MalformedCase{"NotAConfiguration", WithByte(TwoAssociations(1, 1), 1, 4)},
                      MalformedCase{"ZeroLength", WithByte(TwoAssociations(1, 1), 26, 0)},
                      MalformedCase{"RunsPastEnd", Truncated(TwoAssociations(1, 1), 4)},
                      MalformedCase{"AssociationNamesMissingInterface", TwoAssociations(1, 2)},
                      MalformedCase{"AssociationsOverlap", TwoAssociations(0, 2)},
                      MalformedCase{"AssociationOfNoInterfaces", TwoAssociations(1, 0)},
                      MalformedCase{"ShortAssociation", WithByte(WithByte(TwoAssociations(1, 1), 26, 4), 30, 4)}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbtest
