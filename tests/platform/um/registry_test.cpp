// The registry through the Reg* calls: codes, sizes, access, notifications
// within and across processes, and contents across a host restart.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hosttest.h"

namespace {

// Drives the Reg* calls against a key under HKEY_CURRENT_USER and checks the status each one
// returns directly, without GetLastError. Tests get their handles mostly from the fixture's
// Create, then change values and subkeys and read them back or wait on an event for the change.
// One scenario runs in a child process and meets its parent at a named event. The last test stops
// and starts the fixture's host to see what was kept.
constexpr DWORD kLong = 30000;
const WCHAR* kKey = u"SOFTWARE\\QTR5 Registry Test";

class RegistryTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;

    // Opens the key when it exists and creates it otherwise, so a second call with the same path
    // gives another handle to the same key. A failure is recorded but does not stop the test, and
    // the result is then NULL. The caller closes the handle.
    HKEY Create(const WCHAR* path = kKey, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY key = NULL;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, NULL, 0, sam, NULL, &key, &disposition), ERROR_SUCCESS);
        return key;
    }
};

TEST_F(RegistryTest, CreateReportsWhetherTheKeyIsNew) {
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, NULL, 0, KEY_WRITE, NULL, &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    // The 64-bit view flag has to lead to the key made above, not to a separate one, so the key is
    // reported as already existing.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, NULL, 0, KEY_WRITE | KEY_WOW64_64KEY, NULL, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\No Such Key", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\qtr5 REGISTRY test", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, QueriesAnswerSizesTypesAndMoreData) {
    HKEY key = Create();
    DWORD rate = 48000;
    ASSERT_EQ(RegSetValueExW(key, u"rate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&rate), 4), ERROR_SUCCESS);
    const WCHAR text[] = u"hello";
    // The size is in bytes and includes the terminator: six units of two bytes, 12 in all. The
    // queries below expect the same number back.
    ASSERT_EQ(RegSetValueExW(key, u"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Without a data buffer the query succeeds and only reports type and size.
    EXPECT_EQ(RegQueryValueExW(key, u"text", NULL, &type, NULL, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);
    BYTE small[4] = {1, 2, 3, 4};
    // Four bytes cannot hold the 12 stored. The call reports the size needed and leaves the buffer
    // alone instead of filling it partly.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"text", NULL, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(small[0], 1);  // untouched
    DWORD back = 0;
    // The failed query left 12 in size, so it must be set again to the real room in back. The
    // value was stored as "rate", so this also checks that value names ignore case.
    size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"RATE", NULL, &type, reinterpret_cast<BYTE*>(&back), &size), ERROR_SUCCESS);
    EXPECT_EQ(back, 48000u);
    EXPECT_EQ(RegQueryValueExW(key, u"missing", NULL, &type, NULL, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, u"rate", NULL, &type, small, NULL), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteValueW(key, u"rate"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"rate"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST_F(RegistryTest, HandlesGrantOnlyTheirAccess) {
    Create();
    HKEY readOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(readOnly, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    HKEY writeOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_WRITE, &writeOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(writeOnly, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
    DWORD size = 4;
    // The value exists, since this very handle has just written it, so the denial can only come
    // from the handle's missing read access.
    EXPECT_EQ(RegQueryValueExW(writeOnly, u"v", NULL, NULL, reinterpret_cast<BYTE*>(&v), &size), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);
    RegCloseKey(writeOnly);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeysEnumerateAndDeleteOnlyWhenEmpty) {
    HKEY key = Create();
    HKEY child = Create(u"SOFTWARE\\QTR5 Registry Test\\B");
    RegCloseKey(child);
    // B is made before A, so finding A at index 0 below shows that subkeys are listed by name and
    // not by age.
    child = Create(u"SOFTWARE\\QTR5 Registry Test\\A");
    RegCloseKey(child);
    WCHAR name[16];
    ASSERT_EQ(RegEnumKeyW(key, 0, name, 16), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"A");
    ASSERT_EQ(RegEnumKeyW(key, 1, name, 16), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"B");
    EXPECT_EQ(RegEnumKeyW(key, 2, name, 16), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, kKey), ERROR_ACCESS_DENIED);  // it has subkeys
    EXPECT_EQ(RegDeleteKeyW(key, u"A"), ERROR_SUCCESS);
    // Only A has been removed, so the key still holds B and a plain delete would be refused again.
    // The tree delete takes both.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kKey), ERROR_SUCCESS);
    DWORD v = 1;
    // The handle outlives its key: it can still be closed, but writing through it reports the
    // deletion.
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    RegCloseKey(key);
}

TEST_F(RegistryTest, NotifyFiresOnceForWhatItsFilterWatches) {
    HKEY key = Create();
    // An auto-reset event: each successful wait clears it, so the same event can serve the next
    // watch and a later signal must come from a new change.
    HANDLE fired = CreateEventW(NULL, FALSE, FALSE, NULL);
    // Subkey names only: a value change passes unnoticed.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, fired, TRUE), ERROR_SUCCESS);
    DWORD v = 1;
    RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    EXPECT_EQ(WaitForSingleObject(fired, 0), WAIT_TIMEOUT);
    // Creating a subkey is a change of name, which the watch asked for, so this one fires.
    HKEY sub = Create(u"SOFTWARE\\QTR5 Registry Test\\Sub");
    EXPECT_EQ(WaitForSingleObject(fired, kLong), WAIT_OBJECT_0);
    // With subtree, a value set below the key fires.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, fired, TRUE), ERROR_SUCCESS);
    RegSetValueExW(sub, u"deep", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    EXPECT_EQ(WaitForSingleObject(fired, kLong), WAIT_OBJECT_0);
    // Once fired, a watch is gone until asked again.
    RegSetValueExW(sub, u"deep", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    EXPECT_EQ(WaitForSingleObject(fired, 0), WAIT_TIMEOUT);
    // An asynchronous watch has no way to report without an event, so NULL is refused.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, NULL, TRUE), ERROR_INVALID_PARAMETER);
    RegCloseKey(sub);
    RegCloseKey(key);
    CloseHandle(fired);
}

TEST_F(RegistryTest, SynchronousNotifyReturnsAtTheChange) {
    HKEY key = Create();
    HANDLE started = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Holds -1 until the watch returns, and the writing loop below runs on that.
    std::atomic<LSTATUS> result{-1};
    std::thread watcher([&] {
        // Signalled before the call, because the call blocks this thread until a change arrives.
        SetEvent(started);
        result = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, NULL, FALSE);
    });
    ASSERT_EQ(WaitForSingleObject(started, kLong), WAIT_OBJECT_0);
    // The watch may not be armed yet when the first value lands; keep writing
    // until the watcher returns.
    HKEY writer = Create();
    DWORD v = 0;
    while (result == -1) {
        ++v;
        RegSetValueExW(writer, u"tick", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
        std::this_thread::yield();
    }
    // The watcher uses key and result, so it has to finish before either is read for good or
    // closed.
    watcher.join();
    EXPECT_EQ(result.load(), ERROR_SUCCESS);
    RegCloseKey(writer);
    RegCloseKey(key);
    CloseHandle(started);
}

// Runs in the child process. The exit code tells where it ended: 3 if the key did not open, 4 if
// the watch was refused, 1 if no change came in time, 0 if it was seen.
QTR5_CHILD_SCENARIO(WatchForChange) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_NOTIFY, &key) != ERROR_SUCCESS) return 3;
    HANDLE fired = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, fired, TRUE) != ERROR_SUCCESS) return 4;
    HANDLE armed = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"qtr5-registry-armed");
    // Signalled only after the watch is armed, so the parent's single write cannot come too early.
    SetEvent(armed);
    return WaitForSingleObject(fired, kLong) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(RegistryTest, ChangeNotificationFiresInAnotherProcess) {
    HKEY key = Create();
    // Must exist before the child starts, since the child opens it by name and does not create it.
    HANDLE armed = CreateEventW(NULL, TRUE, FALSE, u"qtr5-registry-armed");
    qtr5test::Child child("WatchForChange");
    ASSERT_EQ(WaitForSingleObject(armed, kLong), WAIT_OBJECT_0);
    DWORD v = 7;
    RegSetValueExW(key, u"changed", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    EXPECT_EQ(child.Wait(), 0);
    RegCloseKey(key);
    CloseHandle(armed);
}

TEST_F(RegistryTest, ContentsSurviveAHostRestart) {
    HKEY key = Create();
    const BYTE blob[3] = {0, 0xFF, 0x0A};  // a newline byte and a NUL inside the data
    // Quotes, an equals sign, brackets and a percent sign in the name check that the stored form
    // keeps such characters apart from its own syntax.
    ASSERT_EQ(RegSetValueExW(key, u"odd \"name\" = [x]%", 0, REG_BINARY, blob, 3), ERROR_SUCCESS);
    HKEY gone = Create(u"SOFTWARE\\QTR5 Volatile");
    RegCloseKey(gone);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\QTR5 Registry Test\\Volatile", 0, NULL,
                              REG_OPTION_VOLATILE, KEY_WRITE, NULL, &gone, NULL),
              ERROR_SUCCESS);
    RegCloseKey(gone);
    RegCloseKey(key);
    host.Stop();
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // The buffer is larger than the value, so a size of 3 has to come from the store and not from
    // the room offered.
    BYTE back[8] = {};
    DWORD size = sizeof back, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"odd \"name\" = [x]%", NULL, &type, back, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(memcmp(back, blob, 3), 0);
    HKEY k;
    // Its parent and the parent's value came back, so the subkey is missing because it was
    // volatile.
    EXPECT_EQ(RegOpenKeyExW(key, u"Volatile", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // The readable export sits beside the store.
    std::ifstream exported(host.dir() + "/registry.txt");
    std::stringstream text;
    text << exported.rdbuf();
    EXPECT_NE(text.str().find("QTR5 Registry Test"), std::string::npos);
}

}  // namespace
