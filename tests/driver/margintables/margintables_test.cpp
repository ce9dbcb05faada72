// Output-margin tables: built-in values, registry replacements, the computation.
#include "engine/margintables.h"

#include <gtest/gtest.h>

#include <simkm/machine.h>
#include <simkm/pool.h>
#include <simkm/registry.h>

#include <cstring>
#include <vector>

namespace {

// Checks the margin computed from a bus speed, a sample rate and a buffer size, and how registry
// values replace the built-in tables behind it. Tests store binary values under the Parameters
// key, call ReadMarginFormulas with the service key's path, and then query ComputeMargin. The
// loaded tables are state shared by those two calls, so a test loads before it computes. The last
// test calls the registry reader directly and checks its status codes and zero filling.
const char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vrqtr5audio";
const char16_t kParametersKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vrqtr5audio\\Parameters";

// Gives a test an empty registry and a booted simulated kernel. Teardown checks for leaked pool
// under the "USBA" tag before shutting the kernel down.
class MarginTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        simkm::registry::Reset();
        simkm::Boot();
        // Stores a pointer to the characters, not a copy, so the string must outlive the fixture;
        // kServiceKey is static.
        RtlInitUnicodeString(&registryPath_, kServiceKey);
    }
    void TearDown() override {
        simkm::pool::CheckNoneOutstanding("margin tables", "USBA");
        simkm::Shutdown();
        simkm::registry::Reset();
    }

    // Creates the Parameters key on first use and must also succeed when it already exists, since
    // one test stores two values. A failed ASSERT here leaves only this helper, not the calling
    // test.
    void SetValue(const char16_t* name, const std::vector<UCHAR>& data) {
        simkm::registry::KeyRef key;
        bool created = false;
        ASSERT_EQ(simkm::registry::CreateKey(nullptr, kParametersKey, false, &key, &created), STATUS_SUCCESS);
        ASSERT_EQ(simkm::registry::SetValue(key, name, REG_BINARY, data.data(), data.size()), STATUS_SUCCESS);
    }

    // Packs 32-bit fields from the start and leaves the remainder zero. The fields must fit: four
    // of them need at least 16 bytes, as nothing checks the bound.
    static std::vector<UCHAR> Rows(std::initializer_list<UINT32> fields, size_t bytes) {
        std::vector<UCHAR> data(bytes, 0);
        size_t offset = 0;
        for (UINT32 f : fields) {
            std::memcpy(&data[offset], &f, 4);
            offset += 4;
        }
        return data;
    }

    UNICODE_STRING registryPath_;
};

struct MarginCase {
    // 2 selects the HighSpeed table and 3 the SuperSpeed one; the built-in cases expect 0 for
    // speeds 0 and 1.
    ULONG speed;
    ULONG rate;
    ULONG bufferSize;
    ULONG margin;
};

TEST_F(MarginTablesTest, BuiltInTablesWithoutParameters) {
    ReadMarginFormulas(&registryPath_);
    // The neighbouring rates pin the band edges: 49999 and 50000 give 48 and 24 for 96 samples,
    // and 99999 and 100000 give 200 and 624 for 400. Sizes past the last threshold, such as 4097
    // or 5000, give 0.
    const MarginCase cases[] = {
        {3, 48000, 256, 240},    {2, 44100, 64, 48},    {3, 96000, 512, 256},  {3, 192000, 4096, 3396},
        {2, 192000, 4096, 3396}, {3, 44100, 64, 16},    {2, 44100, 24, 38},    {3, 44100, 5000, 0},
        {0, 48000, 256, 0},      {1, 48000, 256, 0},    {3, 49999, 96, 48},    {3, 50000, 96, 24},
        {3, 99999, 400, 200},    {3, 100000, 400, 624}, {2, 176400, 352, 184}, {2, 44100, 4097, 0},
    };
    for (const MarginCase& c : cases) {
        EXPECT_EQ(ComputeMargin(c.speed, c.rate, c.bufferSize), c.margin)
            << "speed " << c.speed << " rate " << c.rate << " n " << c.bufferSize;
    }
}

TEST_F(MarginTablesTest, RegistryValuesReplaceTheirTable) {
    // A 16-byte HighSpeed value replaces band 0 row 0 and zeroes the rest of the table.
    SetValue(MARGIN_FORMULA_HS_VALUE, Rows({100, 1, 1, 5}, 16));
    // A whole SuperSpeed table: every band serves up to 4096 samples with n / 1 + band.
    std::vector<UCHAR> ss(192, 0);
    for (UINT32 band = 0; band < 3; band++) {
        UINT32 row[4] = {4096, 1, 1, band};
        // A table is 192 bytes: three bands of 64, each with four 16-byte rows. Band 2 therefore
        // starts at byte 128.
        std::memcpy(&ss[band * 64], row, sizeof(row));
    }
    SetValue(MARGIN_FORMULA_SS_VALUE, ss);
    ReadMarginFormulas(&registryPath_);

    // 64 is within the threshold of 100, so the new row gives 64 / 1 + 5 = 69 instead of the
    // built-in 48.
    EXPECT_EQ(ComputeMargin(2, 44100, 64), 69u);
    EXPECT_EQ(ComputeMargin(2, 44100, 200), 0u);  // row 1 is now zero and ends the band
    EXPECT_EQ(ComputeMargin(2, 96000, 64), 0u);
    // The three rates fall in bands 0, 1 and 2, so the added band number shows which one was used.
    EXPECT_EQ(ComputeMargin(3, 44100, 256), 256u);
    EXPECT_EQ(ComputeMargin(3, 96000, 256), 257u);
    EXPECT_EQ(ComputeMargin(3, 192000, 256), 258u);

    // The next load starts from the built-in tables again.
    simkm::registry::KeyRef key;
    ASSERT_EQ(simkm::registry::OpenKey(nullptr, kParametersKey, &key), STATUS_SUCCESS);
    // Only the HighSpeed value goes. That table must return to 48 while SuperSpeed is replaced
    // again from the value still stored.
    ASSERT_EQ(simkm::registry::DeleteValue(key, MARGIN_FORMULA_HS_VALUE), STATUS_SUCCESS);
    ReadMarginFormulas(&registryPath_);
    EXPECT_EQ(ComputeMargin(2, 44100, 64), 48u);
    EXPECT_EQ(ComputeMargin(3, 44100, 256), 256u);
}

// A divisor of 0 ends its band before the threshold is looked at (and is never
// divided by); thresholds are unsigned, so 0xFFFFFFFF serves every size.
TEST_F(MarginTablesTest, ZeroDivisorsEndTheBandAndThresholdsAreUnsigned) {
    std::vector<UCHAR> hs(192, 0);
    struct PlacedRow {
        UINT32 band;
        UINT32 row;
        MarginFormulaRow fields;
    };
    // In band 0 the first row would cover 64 samples, but its zero divisor ends the search, so 100
    // samples give 0 and not the 107 of row 1. Were the band 1 threshold signed, it would be -1
    // and even a size of 1 would exceed it.
    const PlacedRow rows[] = {
        {0, 0, {64, 1, 0, 5}},
        {0, 1, {4096, 1, 1, 7}},
        {1, 0, {0xFFFFFFFF, 1, 1, 0}},
    };
    for (const PlacedRow& r : rows) std::memcpy(&hs[r.band * 64 + r.row * 16], &r.fields, sizeof(r.fields));
    SetValue(MARGIN_FORMULA_HS_VALUE, hs);
    ReadMarginFormulas(&registryPath_);

    const MarginCase cases[] = {
        {2, 44100, 1, 0},
        {2, 44100, 64, 0},
        {2, 44100, 100, 0},  // row 1 is never reached
        {2, 96000, 1, 1},
        {2, 96000, 4096, 4096},
        {2, 96000, 0x80000000u, 0x80000000u},
        {2, 96000, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const MarginCase& c : cases) {
        EXPECT_EQ(ComputeMargin(c.speed, c.rate, c.bufferSize), c.margin) << "rate " << c.rate << " n " << c.bufferSize;
    }
}

TEST_F(MarginTablesTest, OversizedValueIsNotRead) {
    // 200 bytes exceed the 192-byte table, so the value is ignored as a whole, not cut to fit.
    std::vector<UCHAR> big(200, 0xFF);
    SetValue(MARGIN_FORMULA_SS_VALUE, big);
    ReadMarginFormulas(&registryPath_);
    EXPECT_EQ(ComputeMargin(3, 48000, 256), 240u);
}

TEST_F(MarginTablesTest, WithoutPathOrMemoryTheBuiltInsStay) {
    SetValue(MARGIN_FORMULA_HS_VALUE, Rows({100, 1, 1, 5}, 16));
    ReadMarginFormulas(nullptr);
    EXPECT_EQ(ComputeMargin(2, 44100, 64), 48u);

    // The stored value is valid and would give 69, so 48 shows that the failed allocation left the
    // built-in table in place.
    simkm::pool::FailAllocation("USBA", 1);
    ReadMarginFormulas(&registryPath_);
    simkm::pool::ClearFaults();
    EXPECT_EQ(ComputeMargin(2, 44100, 64), 48u);
}

TEST_F(MarginTablesTest, ReadRegistryBinaryAnswers) {
    SetValue(u"Short", Rows({7, 8}, 8));
    UCHAR destination[32];
    // A non-zero pattern, so that zeros found later must have been written by the call.
    std::memset(destination, 0xAB, sizeof(destination));

    // The same 8-byte value is read successfully with a size of 32 below, so this refusal comes
    // from the size passed in.
    EXPECT_EQ(ReadRegistryBinary(reinterpret_cast<PCWSTR>(kParametersKey), TEXT("Short"), destination, 24),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadRegistryBinary(nullptr, TEXT("Short"), destination, 32), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ReadRegistryBinary(TEXT("\\Registry\\Machine\\System\\NoSuchKey"), TEXT("Short"), destination, 32),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ReadRegistryBinary(reinterpret_cast<PCWSTR>(kParametersKey), TEXT("Missing"), destination, 32),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(destination[0], 0xAB);  // untouched on failure

    ASSERT_EQ(ReadRegistryBinary(reinterpret_cast<PCWSTR>(kParametersKey), TEXT("Short"), destination, 32),
              STATUS_SUCCESS);
    // Preset to non-zero for the same reason: third must be overwritten with the zero fill that
    // follows the 8 stored bytes.
    UINT32 first = 0, second = 0, third = 0xFFFFFFFF;
    std::memcpy(&first, destination, 4);
    std::memcpy(&second, destination + 4, 4);
    std::memcpy(&third, destination + 8, 4);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(second, 8u);
    EXPECT_EQ(third, 0u);  // the rest of a short value reads as zeros
    EXPECT_EQ(destination[31], 0);
}

}  // namespace
