// The settings-key watcher against the machine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <settingsnames.h>

#include "hosttest.h"
#include "regkeywatcher.h"

namespace {

constexpr DWORD kGenerousMs = 10000;

// Counts the changes and sets an event for each, so a test waits on it.
class CountingWatcher : public CRegKeyWatcher {
public:
    CountingWatcher() : changed(CreateEventW(NULL, FALSE, FALSE, NULL)) {}
    ~CountingWatcher() { CloseHandle(changed); }
    VOID OnChange() override {
        changes++;
        SetEvent(changed);
    }
    HANDLE Worker() const { return workerThreads.empty() ? NULL : workerThreads[0]; }
    using CRegKeyWatcher::ThreadProc;

    HANDLE changed;
    std::atomic<LONG> changes{0};
};

class RegKeyWatcherTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;

    static HKEY OpenSettings(LPCWSTR subkey = NULL) {
        WCHAR path[260];
        wcscpy_s(path, QTR5_SETTINGS_KEY);
        if (subkey) {
            wcscat_s(path, TEXT("\\"));
            wcscat_s(path, subkey);
        }
        HKEY key = NULL;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
                  ERROR_SUCCESS);
        return key;
    }
    static void WriteDword(HKEY key, LPCWSTR name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
    }
    // The worker arms its watch some time after Start: writes until one is
    // reported, so that the watch is in place before the change under test.
    static void Settle(CountingWatcher& watcher) {
        HKEY key = OpenSettings();
        DWORD waited = WAIT_TIMEOUT;
        for (int attempt = 0; attempt < 100 && waited != WAIT_OBJECT_0; ++attempt) {
            WriteDword(key, TEXT("settle"), attempt);
            waited = WaitForSingleObject(watcher.changed, kGenerousMs / 100);
        }
        RegCloseKey(key);
        ASSERT_EQ(waited, WAIT_OBJECT_0);
        // A report of an earlier settling write may still be on its way.
        while (WaitForSingleObject(watcher.changed, 200) == WAIT_OBJECT_0) {
        }
    }
};

// A change made after one report and before the worker has armed its watch
// again is not reported (as on Windows): each kind of change is made, and
// undone and made again, until a report comes.
TEST_F(RegKeyWatcherTest, EveryKindOfChangeUnderTheKeyIsReported) {
    RegCloseKey(OpenSettings());
    CountingWatcher watcher;
    ASSERT_EQ(watcher.Start(), 0u);
    ASSERT_NO_FATAL_FAILURE(Settle(watcher));

    static DWORD next = 1;
    auto writeValue = [](LPCWSTR subkey, LPCWSTR name) {
        HKEY key = OpenSettings(subkey);
        WriteDword(key, name, next++);
        RegCloseKey(key);
    };
    auto deleteSubkey = [] {
        HKEY key = OpenSettings();
        RegDeleteKeyW(key, TEXT("sub"));
        RegCloseKey(key);
    };
    auto deleteValue = [] {
        HKEY key = OpenSettings();
        RegDeleteValueW(key, TEXT("gone"));
        RegCloseKey(key);
    };
    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const Change changes[] = {
        {"a value written", [&] { writeValue(NULL, QTR5_SETTING_BUFFER_SIZE); }, {}},
        {"a subkey created", [] { RegCloseKey(OpenSettings(TEXT("sub"))); }, deleteSubkey},
        {"a value of a subkey written", [&] { writeValue(TEXT("sub"), TEXT("inner")); }, {}},
        {"a subkey deleted", deleteSubkey, [] { RegCloseKey(OpenSettings(TEXT("sub"))); }},
        {"a value deleted", deleteValue, [&] { writeValue(NULL, TEXT("gone")); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        bool reported = false;
        for (int attempt = 0; attempt < 20 && !reported; ++attempt) {
            if (attempt > 0 && change.undo) {
                change.undo();
                ASSERT_NO_FATAL_FAILURE(Settle(watcher));
            }
            change.make();
            reported = WaitForSingleObject(watcher.changed, kGenerousMs / 20) == WAIT_OBJECT_0;
        }
        EXPECT_TRUE(reported);
    }
}

TEST_F(RegKeyWatcherTest, DestroyingTheWatcherEndsItsWaitingWorkerWithCodeZero) {
    RegCloseKey(OpenSettings());
    HANDLE worker = NULL;
    {
        CountingWatcher watcher;
        ASSERT_EQ(watcher.Start(), 0u);
        ASSERT_NO_FATAL_FAILURE(Settle(watcher));
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), watcher.Worker(), GetCurrentProcess(), &worker, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        testing::internal::CaptureStderr();
    }
    std::string text = testing::internal::GetCapturedStderr();
    // The destructor returned, so the worker has ended already.
    EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeThread(worker, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_NE(text.find("end\n"), std::string::npos);
    CloseHandle(worker);
}

TEST_F(RegKeyWatcherTest, AMissingKeyEndsTheWorkerWithFileNotFoundAndNothingIsReportedLater) {
    CountingWatcher watcher;
    testing::internal::CaptureStderr();
    ASSERT_EQ(watcher.Start(), 0u);
    ASSERT_EQ(WaitForSingleObject(watcher.Worker(), kGenerousMs), WAIT_OBJECT_0);
    std::string text = testing::internal::GetCapturedStderr();
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(watcher.Worker(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(text.find("Error in RegOpenKeyEx (2).\nend\n"), std::string::npos) << text;
    RegCloseKey(OpenSettings());
    EXPECT_EQ(watcher.changes, 0);
}

TEST_F(RegKeyWatcherTest, AWorkerWithoutItsWatcherEndsWithInvalidParameter) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(CountingWatcher::ThreadProc(NULL), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "! invalid parameter\n");
}

}  // namespace
