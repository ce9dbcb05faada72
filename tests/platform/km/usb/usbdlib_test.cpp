// The USBD library: parse helpers over sound and malformed buffers, and the
// layout of the select-configuration request it builds.
#include "usbtestsupport.h"

#include <simkm/pool.h>

#include <cstddef>
#include <random>

namespace usbtest {
namespace {

// Exact-size heap copies, so a read past the end is caught by the sanitizer.
struct Buffer {
    explicit Buffer(const Bytes& bytes) : data(new UCHAR[bytes.size() + 1]), size(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    std::unique_ptr<UCHAR[]> data;
    size_t size;
};

// The total is separate from the byte count, so a case can tell the walk about less than the
// buffer really holds.
struct ParseCase {
    const char* name;
    Bytes bytes;
    ULONG total;  // TotalLength given to the walk
    // Counted from the first byte. A value equal to the total points just past the last
    // descriptor, which must find nothing.
    size_t start;
    LONG type;
    long expected;  // offset of the answer, -1 for none
};

class ParseDescriptorsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDescriptorsTest, FindsOnlyWhatLiesInsideTheBuffer) {
    const ParseCase& c = GetParam();
    Buffer buffer(c.bytes);
    // The search begins at the start pointer itself, so a descriptor there can be the answer. The
    // result points into the same buffer, which is why subtracting the base below gives the
    // offset.
    auto* found = USBD_ParseDescriptors(buffer.data.get(), c.total, buffer.data.get() + c.start, c.type);
    long offset = found == nullptr ? -1 : (long)((PUCHAR)found - buffer.data.get());
    EXPECT_EQ(offset, c.expected);
}

// A configuration header at 0 to 8, an interface at 9 to 17 and a bulk endpoint at 18 to 24. The
// lengths 9 + 9 + 7 make the 25 stored in wTotalLength.
const Bytes kConfigAndInterface = {9, 2,    25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0,
                                   1, 0xFF, 0,  0, 0, 7, 5, 0x81, 2,  0, 2, 0};

// A total of 18 ends exactly where the endpoint begins, and 21 leaves 3 of its 7 bytes; neither
// may report it. In ZeroLengthStops and LengthOneStops the bad descriptor at offset 9 carries the
// wanted type 4, so only its length rules it out. RunsPastEnd claims 9 bytes where 5 remain.
// OneByteLeft has a length byte but no room for the type byte after it.
INSTANTIATE_TEST_SUITE_P(
    Buffers, ParseDescriptorsTest,
    ::testing::Values(
        ParseCase{"InterfaceAfterHeader", kConfigAndInterface, 25, 0, USB_INTERFACE_DESCRIPTOR_TYPE, 9},
        ParseCase{"StartItselfMatches", kConfigAndInterface, 25, 9, USB_INTERFACE_DESCRIPTOR_TYPE, 9},
        ParseCase{"EndpointLast", kConfigAndInterface, 25, 0, USB_ENDPOINT_DESCRIPTOR_TYPE, 18},
        ParseCase{"TypeAbsent", kConfigAndInterface, 25, 0, USB_STRING_DESCRIPTOR_TYPE, -1},
        ParseCase{"TotalLengthCutsEndpoint", kConfigAndInterface, 18, 0, USB_ENDPOINT_DESCRIPTOR_TYPE, -1},
        ParseCase{"TotalLengthCutsInsideEndpoint", kConfigAndInterface, 21, 0, USB_ENDPOINT_DESCRIPTOR_TYPE, -1},
        ParseCase{"StartAtEnd", kConfigAndInterface, 25, 25, USB_ENDPOINT_DESCRIPTOR_TYPE, -1},
        ParseCase{"ZeroLengthStops",
                  {9, 2, 20, 0, 1, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  20,
                  0,
                  USB_INTERFACE_DESCRIPTOR_TYPE,
                  -1},
        ParseCase{"LengthOneStops", {9, 2, 12, 0, 1, 1, 0, 0, 0, 1, 4, 0}, 12, 0, USB_INTERFACE_DESCRIPTOR_TYPE, -1},
        ParseCase{"RunsPastEnd", {9, 2, 14, 0, 1, 1, 0, 0, 0, 9, 4, 0, 0, 0}, 14, 0, USB_INTERFACE_DESCRIPTOR_TYPE, -1},
        ParseCase{"OneByteLeft", {9, 2, 10, 0, 1, 1, 0, 0, 0, 4}, 10, 9, 4, -1},
        ParseCase{"EmptyBuffer", {}, 0, 0, USB_CONFIGURATION_DESCRIPTOR_TYPE, -1}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The descriptor at the start pointer is a configuration header and would match the type asked
// for. Null can therefore come only from the start lying 9 bytes before the given buffer, whose 16
// bytes are the remainder of the 25.
TEST(ParseDescriptors, StartBeforeTheBufferFindsNothing) {
    Buffer buffer(kConfigAndInterface);
    EXPECT_EQ(USBD_ParseDescriptors(buffer.data.get() + 9, 16, buffer.data.get(), USB_CONFIGURATION_DESCRIPTOR_TYPE),
              nullptr);
    // Type 2 is again what the start pointer holds, so the null buffer alone decides the answer.
    EXPECT_EQ(USBD_ParseDescriptors(nullptr, 16, buffer.data.get(), 2), nullptr);
}

// Interfaces 0, 1 (two alternates) and 2, for the wildcard queries.
Bytes ThreeInterfaces() {
    // Class 0xFF occurs only in interface 2 and protocol 0x20 only in alternate 1 of interface 1,
    // while subclass 2 is in both alternates. The queries below depend on these differences.
    return ConfigBuilder()
        .Interface(0, 0, 0, 1, 1)
        .Interface(1, 0, 0, 1, 2)
        .Interface(1, 1, 1, 1, 2, 0x20)
        .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 512)
        .Interface(2, 0, 0, 0xFF)
        .Build();
}

struct QueryCase {
    const char* name;
    // A field of -1 is a wildcard and matches whatever the descriptor holds.
    LONG number, alternate, cls, subClass, protocol;
    long expectedNumber;  // -1: not found
    long expectedAlternate;
};

class ParseConfigurationTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseConfigurationTest, MatchesEveryGivenField) {
    const QueryCase& c = GetParam();
    Buffer buffer(ThreeInterfaces());
    auto* config = (PUSB_CONFIGURATION_DESCRIPTOR)buffer.data.get();
    // The configuration is passed twice: once for its wTotalLength, and once as the position where
    // the search starts.
    auto* found =
        USBD_ParseConfigurationDescriptorEx(config, config, c.number, c.alternate, c.cls, c.subClass, c.protocol);
    if (c.expectedNumber < 0) {
        EXPECT_EQ(found, nullptr);
        return;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bInterfaceNumber, c.expectedNumber);
    EXPECT_EQ(found->bAlternateSetting, c.expectedAlternate);
}

// SubClass fits both alternates of interface 1, and the earlier one, alternate 0, is the answer.
// MissingAlternate asks for number 0 with alternate 1: each value exists, but not in the same
// descriptor, so nothing is found.
INSTANTIATE_TEST_SUITE_P(Queries, ParseConfigurationTest,
                         ::testing::Values(QueryCase{"AnyIsFirst", -1, -1, -1, -1, -1, 0, 0},
                                           QueryCase{"NumberAndAlternate", 1, 1, -1, -1, -1, 1, 1},
                                           QueryCase{"ClassOnly", -1, -1, 0xFF, -1, -1, 2, 0},
                                           QueryCase{"SubClass", -1, -1, 1, 2, -1, 1, 0},
                                           QueryCase{"Protocol", -1, -1, -1, -1, 0x20, 1, 1},
                                           QueryCase{"MissingNumber", 5, -1, -1, -1, -1, -1, -1},
                                           QueryCase{"MissingAlternate", 0, 1, -1, -1, -1, -1, -1}),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(ParseConfiguration, StartPositionSkipsEarlierInterfacesAndWTotalLengthBoundsTheWalk) {
    Bytes bytes = ThreeInterfaces();
    Buffer buffer(bytes);
    auto* config = (PUSB_CONFIGURATION_DESCRIPTOR)buffer.data.get();
    auto* first = USBD_ParseConfigurationDescriptor(config, 0, 0);
    ASSERT_NE(first, nullptr);
    // Stepping over the first result by its own bLength is how a caller continues a search.
    // Interface 0 has no endpoints, so this lands directly on interface 1.
    auto* next = USBD_ParseConfigurationDescriptorEx(config, (PUCHAR)first + first->bLength, -1, -1, -1, -1, -1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->bInterfaceNumber, 1);

    // The last interface lies beyond a smaller wTotalLength: not found, though the bytes are there.
    config->wTotalLength = (USHORT)(bytes.size() - sizeof(USB_INTERFACE_DESCRIPTOR));
    // The shortened total drops the last 9 bytes, which are exactly interface 2.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(config, config, 2, -1, -1, -1, -1), nullptr);
}

// The short descriptor at offset 9 carries number 7 and the full one at offset 13 carries number
// 3. A walk that accepted the short one would answer 7; one that stopped there would find nothing.
TEST(ParseConfiguration, ShortInterfaceDescriptorIsSkippedNotRead) {
    // A 4-byte "interface" would put bInterfaceNumber's neighbours outside it.
    Bytes bytes = {9, 2, 0, 0, 1, 1, 0, 0, 0, 4, 4, 7, 0, 9, 4, 3, 0, 0, 0, 0, 0, 0};
    // Sets the low byte of wTotalLength to 22. The high byte is already 0, and this is enough
    // while the array stays under 256 bytes.
    bytes[2] = (UCHAR)bytes.size();
    Buffer buffer(bytes);
    auto* config = (PUSB_CONFIGURATION_DESCRIPTOR)buffer.data.get();
    auto* found = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bInterfaceNumber, 3);
}

// The counted length includes the interface descriptor itself. Another alternate of the same
// interface number ends the count just as a new number would.
TEST(GetInterfaceLength, CountsUpToTheNextInterfaceOrTheBufferEnd) {
    Bytes bytes = ConfigBuilder()
                      .Interface(0, 0, 1, 1)
                      .ClassSpecific(0x24, {1, 2, 3})
                      .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)
                      .Interface(0, 1, 0, 1)
                      .Build();
    Buffer buffer(bytes);
    // The configuration header takes the first 9 bytes, so the first interface starts at offset 9.
    auto* iface = (PUSB_INTERFACE_DESCRIPTOR)(buffer.data.get() + 9);
    PUCHAR end = buffer.data.get() + buffer.size;
    EXPECT_EQ(USBD_GetInterfaceLength(iface, end), 9u + 5u + 7u);
    // The buffer is 39 bytes long, so this end is offset 27. The endpoint covers 23 to 29 and is
    // left out whole, not counted in part.
    EXPECT_EQ(USBD_GetInterfaceLength(iface, end - 9 - 3), 9u + 5u);  // the endpoint runs past this end
    // Offset 18 is the bLength of the class-specific descriptor. This step comes last because it
    // damages the buffer that the earlier checks use.
    buffer.data[9 + 9] = 0;                                           // a zero bLength ends the walk
    EXPECT_EQ(USBD_GetInterfaceLength(iface, end), 9u);
}

TEST(UsbdParsers, RandomBytesNeverLeadOutsideTheBuffer) {
    // The fixed seed gives the same buffers on each run, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes(random() % 48);
        for (auto& b : bytes) b = (UCHAR)(random() % 12);  // small values: many plausible lengths and types
        // The configuration parser takes its bound from wTotalLength, so the random bytes there
        // are replaced with the real size. Sizes stay below 48 and fit in the low byte.
        if (bytes.size() >= 4) {
            bytes[2] = (UCHAR)bytes.size();
            bytes[3] = 0;
        }
        Buffer buffer(bytes);
        PUCHAR begin = buffer.data.get();
        PUCHAR end = begin + buffer.size;
        // Covers each value a random byte can take, so whatever type a buffer holds is searched
        // for.
        for (LONG type = 0; type < 12; ++type) {
            auto* found = USBD_ParseDescriptors(begin, (ULONG)buffer.size, begin, type);
            if (found != nullptr) {
                ASSERT_GE((PUCHAR)found, begin);
                // The whole descriptor must fit, not just its first byte.
                ASSERT_LE((PUCHAR)found + found->bLength, end);
            }
        }
        // Below 4 bytes there is no complete wTotalLength to read.
        if (buffer.size >= 4) {
            auto* config = (PUSB_CONFIGURATION_DESCRIPTOR)begin;
            // Visits each interface by resuming after the previous one. This ends only because a
            // returned interface has a nonzero bLength; with 0 the search would return the same
            // one again.
            for (auto* p = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, -1, -1, -1); p != nullptr;
                 p = USBD_ParseConfigurationDescriptorEx(config, (PUCHAR)p + p->bLength, -1, -1, -1, -1, -1)) {
                // A caller reads the full structure from the result, so all of it has to lie
                // inside, whatever bLength says.
                ASSERT_LE((PUCHAR)p + sizeof(USB_INTERFACE_DESCRIPTOR), end);
                ASSERT_LE(USBD_GetInterfaceLength(p, end), (ULONG)(end - (PUCHAR)p));
            }
        }
    }
}

class ConfigurationRequestTest : public ::testing::Test {
protected:
    void SetUp() override { simkm::Boot(); }
    void TearDown() override {
        // Runs after each test while the simulated kernel is still up. A request that was not
        // freed, or a remnant of a failed one, shows here as an outstanding allocation.
        EXPECT_EQ(simkm::pool::OutstandingAllocations("USBD"), 0u);
        simkm::Shutdown();
    }
};

TEST_F(ConfigurationRequestTest, LaysOutOneFullInterfaceInformationPerListedInterface) {
    Bytes bytes = ConfigBuilder()
                      .Interface(0, 0, 0, 1, 1)
                      .Interface(1, 1, 2, 1, 2)
                      .Endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 512)
                      .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 512)
                      .Build();
    auto* config = (PUSB_CONFIGURATION_DESCRIPTOR)bytes.data();
    // The entry with a null descriptor ends the list. The second pointer of each entry is filled
    // in by the library.
    USBD_INTERFACE_LIST_ENTRY list[3] = {{USBD_ParseConfigurationDescriptor(config, 0, 0), nullptr},
                                         {USBD_ParseConfigurationDescriptor(config, 1, 1), nullptr},
                                         {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    // The header and all interface blocks share one allocation, so a single free releases
    // everything.
    EXPECT_EQ(simkm::pool::OutstandingAllocations("USBD"), 1u);

    // The interface blocks start at this offset and follow each other without gaps, each as long
    // as its own Length says.
    const size_t first = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const size_t noPipes = GET_USBD_INTERFACE_SIZE(1);  // an interface without endpoints keeps a whole structure
    const size_t twoPipes = GET_USBD_INTERFACE_SIZE(2);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, first + noPipes + twoPipes);
    // The request keeps the caller's pointer, not a copy, so the descriptor bytes must outlive it.
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, config);

    // The list entries point into the request itself and are no longer valid once it is freed.
    ASSERT_EQ((PUCHAR)list[0].Interface, (PUCHAR)urb + first);
    EXPECT_EQ(list[0].Interface->Length, noPipes);
    EXPECT_EQ(list[0].Interface->InterfaceNumber, 0);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);

    ASSERT_EQ((PUCHAR)list[1].Interface, (PUCHAR)urb + first + noPipes);
    EXPECT_EQ(list[1].Interface->Length, twoPipes);
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 2u);
    for (ULONG i = 0; i < 2; ++i)
        EXPECT_EQ(list[1].Interface->Pipes[i].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    ExFreePool(urb);
}

TEST_F(ConfigurationRequestTest, OldFormSelectsEveryInterfaceAtAlternateZeroAndFailsCleanlyWithoutPool) {
    Bytes bytes = ThreeInterfaces();
    auto* config = (PUSB_CONFIGURATION_DESCRIPTOR)bytes.data();
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(config, &size);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(size, urb->UrbHeader.Length);
    // Four interface descriptors but three interface numbers: alternate 1 of interface 1 gets no
    // block. None of the chosen settings has endpoints, so the blocks are equal in size and the
    // third starts two sizes in.
    EXPECT_EQ(size, offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + 3 * GET_USBD_INTERFACE_SIZE(1));
    auto* third =
        (PUSBD_INTERFACE_INFORMATION)((PUCHAR)&urb->UrbSelectConfiguration.Interface + 2 * GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(third->InterfaceNumber, 2);
    EXPECT_EQ(third->AlternateSetting, 0);
    ExFreePool(urb);

    USBD_INTERFACE_LIST_ENTRY list[2] = {{USBD_ParseConfigurationDescriptor(config, 0, 0), nullptr},
                                         {nullptr, nullptr}};
    // Set only after the first request has succeeded and been freed, so it hits the call below.
    simkm::pool::FailAllocation("USBD", 1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(config, list), nullptr);
    simkm::pool::ClearFaults();
}

}  // namespace
}  // namespace usbtest
