// Every property of the WaveRT filter and of its nodes sent by a user-mode
// process through the host, with every value length from 0 to the value's
// size and 8 more, every input cut short, and malformed data ranges: each
// is answered with a status, never with a read or write outside the
// caller's buffers (the kernel side runs in this process, under the
// sanitizers), and a success never reports more bytes than the buffer holds.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hosttest.h"
#include "propertyhost.h"

namespace {

constexpr DWORD kKsProperty = CTL_CODE(FILE_DEVICE_KS, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kGet = 1, kSet = 2, kBasicSupport = 0x200, kTopology = 0x10000000;

const GUID kPinSet = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
const GUID kGeneralSet = {0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kPrivateSet = {0xDF63878C, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}};
const GUID kAudioSet = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kAudioType = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kWaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// The KS layouts, as a user-mode caller writes them.
struct Property {
    GUID set;
    ULONG id;
    ULONG flags;
};
struct AudioRange {
    ULONG formatSize, flags, sampleSize, reserved;
    GUID major, sub, specifier;
    ULONG channels, minBits, maxBits, minRate, maxRate;
    ULONG padding;  // to the header's 8-byte alignment
};
static_assert(sizeof(Property) == 24 && sizeof(AudioRange) == 88, "KS layouts");

struct Request {
    std::vector<BYTE> input;
    ULONG valueSize;  // the full answer's size
};

std::vector<BYTE> Bytes(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

template <class... Ulongs>
Request Make(const GUID& set, ULONG id, ULONG flags, ULONG valueSize, Ulongs... tail) {
    Property p = {set, id, flags};
    std::vector<BYTE> input = Bytes(&p, sizeof p);
    const std::vector<ULONG> values{static_cast<ULONG>(tail)...};
    for (ULONG v : values) {
        std::vector<BYTE> more = Bytes(&v, sizeof v);
        input.insert(input.end(), more.begin(), more.end());
    }
    return {input, valueSize};
}

Request Intersection(ULONG pin, ULONG listSize, ULONG count, ULONG formatSize) {
    Request r = Make(kPinSet, 4, kGet, 104, pin, 0u, listSize, count);
    AudioRange range = {formatSize, 0, 0, 0, kAudioType, kPcm, kWaveFormatEx, 2, 16, 32, 1, 0xFFFFFFFF, 0};
    std::vector<BYTE> more = Bytes(&range, sizeof range);
    r.input.insert(r.input.end(), more.begin(), more.end());
    return r;
}

std::vector<Request> Requests() {
    std::vector<Request> all;
    all.push_back(Make(kPinSet, 1, kGet, 4));
    for (ULONG pin = 0; pin < 5; ++pin) {
        all.push_back(Make(kPinSet, 2, kGet, 4, pin, 0u));
        all.push_back(Make(kPinSet, 7, kGet, 4, pin, 0u));
        all.push_back(Make(kPinSet, 0, kGet, 8, pin, 0u));
        all.push_back(Make(kPinSet, 3, kGet, 8 + 6 * 88, pin, 0u));
        all.push_back(Intersection(pin, 8 + 88, 1, 88));
    }
    all.push_back(Intersection(0, 8 + 88, 1, 0));     // a range of no size
    all.push_back(Intersection(0, 8 + 88, 1, 4000));  // a range beyond the list
    all.push_back(Intersection(0, 4000, 1, 88));      // a list beyond the input
    all.push_back(Intersection(0, 8 + 88, 5, 88));    // more ranges than the list holds
    all.push_back(Intersection(0, 8 + 88, 1, 64));    // a range without the audio fields
    all.push_back(Make(kGeneralSet, 0, kGet, 72));
    all.push_back(Make(kGeneralSet, 0, kBasicSupport, 40));
    all.push_back(Make(kPrivateSet, 5, kGet, 16));
    all.push_back(Make(kPrivateSet, 5, kSet, 4, 48000u));
    all.push_back(Make(kPrivateSet, 5, kSet, 4, 12345u));
    for (ULONG node = 0; node < 8; ++node) {
        for (LONG channel : {0, 1, -1, 99, static_cast<LONG>(0x80000000)}) {
            for (ULONG id : {4u, 13u}) {
                for (ULONG verb : {kGet, kSet, kBasicSupport})
                    all.push_back(Make(kAudioSet, id, verb | kTopology, verb == kBasicSupport ? 56 + 16 * 32 : 4, node,
                                       0u, static_cast<ULONG>(channel), 0u));
            }
        }
    }
    all.push_back(Make(kAudioSet, 4, kGet | kTopology, 4, 0xFFFFFFFFu, 0u, 0u, 0u));
    return all;
}

// Exit code: the number of answers that broke a rule (at most 100).
QTR5_CHILD_SCENARIO(PropertySweep) {
    std::u16string path(arg.begin(), arg.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return 101;
    int broken = 0;
    unsigned answered = 0;
    for (const Request& r : Requests()) {
        for (size_t inputLength = 0; inputLength <= r.input.size(); ++inputLength) {
            const bool whole = inputLength == r.input.size();
            const ULONG top = whole ? r.valueSize + 8 : r.valueSize;
            for (ULONG length = whole ? 0 : r.valueSize; length <= top; ++length) {
                std::vector<BYTE> input(r.input.begin(), r.input.begin() + static_cast<long>(inputLength));
                std::vector<BYTE> value(length, 0x5A);
                DWORD returned = 0xFFFFFFFF;
                const BOOL ok =
                    DeviceIoControl(h, kKsProperty, inputLength ? input.data() : NULL, static_cast<DWORD>(inputLength),
                                    length ? value.data() : NULL, length, &returned, NULL);
                if (ok && returned > length) ++broken;
                answered += ok ? 1 : 0;
            }
        }
    }
    CloseHandle(h);
    std::fprintf(stderr, "%u requests answered with success\n", answered);
    if (answered == 0) return 102;  // the requests never reached the filter
    return broken > 100 ? 100 : broken;
}

TEST(WaveRtFromAProcess, EveryPropertyWithEveryLengthIsAnsweredInsideTheBuffers) {
    qtr5test::TestHost host(waverttest::AudioHostConfig());
    const std::string path = waverttest::WaveFilterPath();
    ASSERT_FALSE(path.empty());
    qtr5test::Child child("PropertySweep", path);
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
