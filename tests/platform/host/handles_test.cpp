// Host objects at the end of their handles and of their owners, and the
// rights a handle grants.
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "echodriver.h"
#include "echopath.h"
#include "hosttest.h"

namespace {

constexpr DWORD kLong = 30000;

std::u16string Name(const char* base) {
    std::string s = std::string(base) + "-" + std::to_string(getpid());
    return std::u16string(s.begin(), s.end());
}

qtr5host::HostConfig EchoHost() {
    qtr5host::HostConfig c;
    c.drivers.push_back({"qtr5echo", echo::DriverEntry});
    return c;
}

using qtr5test::EchoPath;

class HandlesTest : public ::testing::Test {
protected:
    qtr5test::TestHost host{EchoHost()};
};

// Takes a mutex and loses its last handle while owning it, then makes the
// named mutex the test watches (in the memory the first one had), and ends:
// "close" at once, "block" in a synchronous request it is killed in.
QTR5_CHILD_SCENARIO(OwnMutexAndLoseItsHandle) {
    std::string how = arg.substr(0, arg.find(' '));
    std::string rest = arg.substr(arg.find(' ') + 1);
    std::u16string name(rest.begin(), rest.end());
    HANDLE owned = CreateMutexW(NULL, TRUE, NULL);
    if (!owned) return 3;
    if (how == "close" && !CloseHandle(owned)) return 4;
    HANDLE watched = CreateMutexW(NULL, FALSE, name.c_str());
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + u"-ready").c_str());
    if (!watched || !ready) return 5;
    if (how == "block") {
        std::u16string path = EchoPath();
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) return 6;
        SetEvent(ready);
        DWORD n;
        DeviceIoControl(file, echo::kIoctlPend, NULL, 0, NULL, 0, &n, NULL);
        return 7;
    }
    SetEvent(ready);
    Sleep(INFINITE);
    return 0;
}

// A mutex whose last handle goes while its owner holds it is abandoned then
// and freed; the owner's end later touches nothing of it, so the mutex made
// after it is not abandoned, and the host goes on serving.
TEST_F(HandlesTest, MutexWhoseLastHandleGoesWhileOwnedIsFreedSafely) {
    for (const char* how : {"close", "block"}) {
        SCOPED_TRACE(how);
        std::u16string name = Name(how);
        HANDLE ready = CreateEventW(NULL, TRUE, FALSE, (name + u"-ready").c_str());
        qtr5test::Child child("OwnMutexAndLoseItsHandle", how + (" " + std::string(name.begin(), name.end())));
        ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
        HANDLE watched = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        ASSERT_NE(watched, nullptr);
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
        ASSERT_NE(process, nullptr);
        child.Kill();
        EXPECT_EQ(child.Wait(), 128 + 9);
        ASSERT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(watched, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(watched));
        for (HANDLE h : {watched, process, ready}) CloseHandle(h);
    }
    HANDLE e = CreateEventW(NULL, TRUE, TRUE, NULL);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    CloseHandle(e);
}

// A duplicate asked for with generic rights gets what the object type maps
// them to, as on Windows: GENERIC_READ of an event is only its query right,
// of a file it includes SYNCHRONIZE.
TEST_F(HandlesTest, DuplicateMapsGenericRightsAsTheObjectTypeDoes) {
    struct Row {
        const char* name;
        DWORD access;
        bool waits, sets;
    };
    const Row rows[] = {
        {"GENERIC_ALL", GENERIC_ALL, true, true},          {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, true, true},
        {"GENERIC_READ", GENERIC_READ, false, false},      {"GENERIC_WRITE", GENERIC_WRITE, false, true},
        {"GENERIC_EXECUTE", GENERIC_EXECUTE, true, false}, {"SYNCHRONIZE", SYNCHRONIZE, true, false},
    };
    HANDLE event = CreateEventW(NULL, TRUE, TRUE, NULL);
    ASSERT_NE(event, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE copy = NULL;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, row.access, FALSE, 0));
        EXPECT_EQ(WaitForSingleObject(copy, 0), row.waits ? WAIT_OBJECT_0 : WAIT_FAILED);
        if (!row.waits) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        EXPECT_EQ(SetEvent(copy), row.sets ? TRUE : FALSE);
        if (!row.sets) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        CloseHandle(copy);
    }
    CloseHandle(event);
    HANDLE file = CreateFileW(EchoPath().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE copy = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, GENERIC_READ, FALSE, 0));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    CloseHandle(copy);
    CloseHandle(file);
}

}  // namespace
