// The kernel's Zw* view and the Reg* view are one registry.
#include <windows.h>

#include <gtest/gtest.h>

#include "hosttest.h"
#include "kernelregistry.h"

namespace {

// Writes a value through one registry interface and reads it back through the other, in both
// directions, against a host started for each test. The kernel side goes through the kreg
// functions, which return NTSTATUS values as signed numbers; these constants have the same type so
// that they compare directly.
constexpr int32_t kSuccess = 0;
constexpr int32_t kBufferOverflow = static_cast<int32_t>(0x80000005);
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0xC0000023);
constexpr int32_t kNameNotFound = static_cast<int32_t>(0xC0000034);

class KernelRegistryTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
};

TEST_F(KernelRegistryTest, KernelWritesWhatUserModeReads) {
    ASSERT_EQ(kreg::SetDword(u"\\Registry\\Machine\\Software\\QTR5 Kernel", u"PublicSampleRate", 96000), kSuccess);
    HKEY key;
    // The case differs from the path the kernel wrote, so this also checks that key lookup ignores
    // case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\qtr5 kernel", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD value = 0, size = 4, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"PublicSampleRate", NULL, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 96000u);
    RegCloseKey(key);
}

TEST_F(KernelRegistryTest, UserModeWritesWhatTheKernelReadsWithWindowsSizeRules) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QTR5 User", 0, NULL, 0, KEY_WRITE, NULL, &key, NULL),
              ERROR_SUCCESS);
    DWORD value = 44100;
    RegSetValueExW(key, u"rate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    RegCloseKey(key);
    // The fixed part is three ULONGs, 12 bytes, and the DWORD adds 4. A probe of 4 cannot hold the
    // fixed part, 12 holds it without the data, and 16 holds both.
    struct Case {
        uint32_t probe;
        int32_t expected;
    };
    // Below the fixed part: too small; the fixed part but not the data: overflow.
    for (Case c : {Case{4, kBufferTooSmall}, Case{12, kBufferOverflow}, Case{16, kSuccess}}) {
        int32_t probe = 0;
        uint32_t read = 0;
        EXPECT_EQ(kreg::QueryDword(u"\\Registry\\Machine\\Software\\QTR5 User", u"rate", c.probe, &probe, &read),
                  kSuccess);
        EXPECT_EQ(probe, c.expected) << "probe of " << c.probe;
        // The value comes from the second query, so it is right even when the probe failed.
        EXPECT_EQ(read, 44100u);
    }
    EXPECT_EQ(kreg::OpenMissing(u"\\Registry\\Machine\\Software\\QTR5 Missing"), kNameNotFound);
}

}  // namespace
