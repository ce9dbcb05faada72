// GetDevicePowerState follows the device's power state, on a unit's private path.
#include <windows.h>

#include <gtest/gtest.h>

#include "unithost.h"

namespace {

TEST(DevicePowerState, FollowsTheDeviceIntoD3AndBack) {
    qtr5test::UnitHost unit;
    ASSERT_TRUE(unit.Started());
    HANDLE file = CreateFileW(unit.AsioPath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The starting value and each later expectation alternate, so a call that succeeded without
    // writing the state would fail the next check.
    BOOL on = FALSE;
    ASSERT_TRUE(GetDevicePowerState(file, &on));
    EXPECT_TRUE(on);
    ASSERT_TRUE(unit.SetAudioPower(false));
    ASSERT_TRUE(GetDevicePowerState(file, &on));
    EXPECT_FALSE(on);
    ASSERT_TRUE(unit.SetAudioPower(true));
    ASSERT_TRUE(GetDevicePowerState(file, &on));
    EXPECT_TRUE(on);
    // The handle is still open here, so the missing result pointer is the reason for the refusal.
    EXPECT_FALSE(GetDevicePowerState(file, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(file);
    // The pointer is valid this time, leaving the handle as the cause.
    EXPECT_FALSE(GetDevicePowerState(file, &on));  // a closed handle
}

}  // namespace
