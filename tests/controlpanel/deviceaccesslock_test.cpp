// The control panel's hold of DeviceAccessMutex: bounded, and through a
// handle that cannot change the mutex's security.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <thread>

#include <deviceaccessmutex.h>

#include "deviceaccesslock.h"
#include "hosttest.h"

namespace {

constexpr DWORD kGenerousMs = 10000;

class DeviceAccessLockTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
};

TEST_F(DeviceAccessLockTest, AHolderThatDoesNotLetGoMakesTheWaitFailInsteadOfHanging) {
    // Manual-reset and initially unset, so a signal given before the other thread starts waiting
    // is not lost.
    HANDLE taken = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE letGo = CreateEventW(NULL, TRUE, FALSE, NULL);
    // The holder needs its own thread: a Windows mutex lets its owning thread take it again, so a
    // second acquire here would not time out.
    std::thread holder([&] {
        DeviceAccessLock lock;
        ASSERT_TRUE(lock.Acquire());
        SetEvent(taken);
        WaitForSingleObject(letGo, kGenerousMs);
    });
    ASSERT_EQ(WaitForSingleObject(taken, kGenerousMs), WAIT_OBJECT_0);
    DeviceAccessLock lock;
    // 50 ms is far shorter than the holder's 10000 ms wait, so the mutex is still held when this
    // gives up.
    EXPECT_FALSE(lock.Acquire(50));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(letGo);
    holder.join();
    EXPECT_TRUE(lock.Acquire());
    CloseHandle(taken);
    CloseHandle(letGo);
}

TEST_F(DeviceAccessLockTest, TheMutexIsOpenedWithoutTheRightToChangeItsSecurity) {
    HANDLE mutex = CreateDeviceAccessMutex();
    ASSERT_NE(mutex, HANDLE(NULL));
    EXPECT_EQ(SetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL, NULL),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The restricted handle must still allow waiting and releasing; the wait comes first because
    // only the owning thread may release.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

}  // namespace
