// Modules and COM: LoadLibrary with DllMain calls for threads, GetProcAddress,
// and CoCreateInstance of an in-process server registered in HKEY_CLASSES_ROOT.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <winfmt.h>

#include "hosttest.h"

namespace {

// Milliseconds. An upper limit for waits that should succeed, so that a hang becomes a failed
// test.
constexpr DWORD kLong = 30000;
const CLSID kClass = {0x9E3D6B2A, 0x1C4F, 0x4E8B, {0x8D, 0x21, 0x6A, 0x5F, 0x0C, 0x3B, 0x7E, 0x19}};

// Looks up an export and casts it to the function type F. The cast checks nothing, so F must match
// the export's real signature; a missing export stays null, which callers test before calling.
template <typename F>
F Proc(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class ModuleTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
};

// Ends at once, so the thread serves only to cause the module's attach and detach calls.
DWORD WINAPI Nothing(LPVOID) { return 0; }

TEST_F(ModuleTest, LoadedModuleHearsOfThreadsAndItsUnload) {
    HMODULE m = LoadLibraryW(TEXT(QTR5_UM_TEST_MODULE));
    ASSERT_NE(m, nullptr);
    // Returns how often DllMain was called with a given reason. The code lies in the module
    // itself, so the pointer must not be used after the last FreeLibrary.
    auto calls = Proc<int (*)(DWORD)>(m, "TestDllMainCalls");
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(DLL_PROCESS_ATTACH), 1);
    EXPECT_EQ(LoadLibraryW(TEXT(QTR5_UM_TEST_MODULE)), m);  // counted, not attached again
    EXPECT_EQ(calls(DLL_PROCESS_ATTACH), 1);
    HANDLE t = CreateThread(NULL, 0, Nothing, NULL, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(calls(DLL_THREAD_ATTACH), 1);
    EXPECT_EQ(calls(DLL_THREAD_DETACH), 1);  // before the thread's handle was signalled
    EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    WCHAR path[1024];
    EXPECT_GT(GetModuleFileNameW(m, path, 1024), 0u);
    EXPECT_NE(wcsstr(path, u"testmodule"), nullptr);
    // Two loads were made, so two frees succeed and the third has nothing left to release.
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(LoadLibraryW(u"/no/such/module.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// A thread's detach call still inside the module when another thread frees it:
// the unload waits for it. (The held call ends by its own time-out, as
// nothing can tell it that the unload is waiting.)
TEST_F(ModuleTest, UnloadWaitsForAThreadDetachInProgress) {
    HMODULE m = LoadLibraryW(TEXT(QTR5_UM_TEST_MODULE));
    ASSERT_NE(m, nullptr);
    auto hold = Proc<void (*)(HANDLE, DWORD, int*)>(m, "TestHoldNextThreadDetach");
    ASSERT_NE(hold, nullptr);
    HANDLE held = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Starts at -1 so that a value never written cannot pass for the expected 0.
    int othersInside = -1;
    hold(held, 500, &othersInside);
    HANDLE t = CreateThread(NULL, 0, Nothing, NULL, 0, NULL);
    ASSERT_NE(t, nullptr);
    // The unload may start only once the detach call is known to be inside the module; otherwise
    // the two might not overlap and the test would show nothing.
    ASSERT_EQ(WaitForSingleObject(held, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(othersInside, 0);
    // Waits for the thread before the event it uses is closed.
    EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(held);
}

// A module unloaded and loaded again gets the index it gave back; what its
// first life stored there, on any thread still alive, is gone.
TEST_F(ModuleTest, FreedTlsIndexComesBackEmptyInEveryThread) {
    // Passed by address to the other thread. The three auto-reset events fix the order: the other
    // thread stores its value, this one frees and reallocates the index, the other reads again.
    // The events also order the accesses to seen.
    struct Shared {
        DWORD index;
        HANDLE set, check, checked;
        LPVOID seen;
    } shared{TlsAlloc(), CreateEventW(NULL, FALSE, FALSE, NULL), CreateEventW(NULL, FALSE, FALSE, NULL),
             CreateEventW(NULL, FALSE, FALSE, NULL), NULL};
    ASSERT_NE(shared.index, TLS_OUT_OF_INDEXES);
    ASSERT_TRUE(shared.set && shared.check && shared.checked);
    auto other = [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        TlsSetValue(s->index, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x22)));
        SetEvent(s->set);
        if (WaitForSingleObject(s->check, kLong) != WAIT_OBJECT_0) return 1;
        s->seen = TlsGetValue(s->index);
        SetEvent(s->checked);
        return 0;
    };
    HANDLE t = CreateThread(NULL, 0, other, &shared, 0, NULL);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(shared.set, kLong), WAIT_OBJECT_0);
    ASSERT_TRUE(TlsSetValue(shared.index, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x11))));
    EXPECT_EQ(TlsGetValue(shared.index), reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x11)));
    ASSERT_TRUE(TlsFree(shared.index));
    DWORD again = TlsAlloc();
    ASSERT_EQ(again, shared.index);  // the lowest free index
    EXPECT_EQ(TlsGetValue(again), nullptr);
    // Null is a valid stored value, so TlsGetValue clears the last error on success to set an
    // empty slot apart from a failure.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The other thread may look only now, after the index has been freed and allocated again;
    // looking sooner would find its own 0x22.
    SetEvent(shared.check);
    ASSERT_EQ(WaitForSingleObject(shared.checked, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(shared.seen, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    // The new allocation keeps what is set under it.
    ASSERT_TRUE(TlsSetValue(again, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x33))));
    EXPECT_EQ(TlsGetValue(again), reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(0x33)));
    EXPECT_TRUE(TlsFree(again));
    EXPECT_FALSE(TlsFree(again));
    for (HANDLE h : {t, shared.set, shared.check, shared.checked}) CloseHandle(h);
}

// The test module as the in-process server of kClass.
bool RegisterTestServer() {
    WCHAR key[80] = u"CLSID\\";
    // The prefix takes 6 characters, so the GUID starts at key + 6. Its text is 38 characters and
    // a terminator, which fits the 40 offered; with the 15-character suffix the key needs 60 of
    // its 80.
    StringFromGUID2(kClass, key + 6, 40);
    wcscat_s(key, 80, u"\\InprocServer32");
    HKEY k;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, NULL, 0, KEY_WRITE, NULL, &k, NULL) != ERROR_SUCCESS) return false;
    const WCHAR path[] = TEXT(QTR5_UM_TEST_MODULE);
    // A null value name sets the key's default value, where COM looks for the server's path. The
    // size is in bytes and includes the terminator, as REG_SZ data expects.
    LSTATUS status = RegSetValueExW(k, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(k);
    return status == ERROR_SUCCESS;
}

TEST_F(ModuleTest, CoCreateInstanceFindsTheRegisteredServer) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(NULL), S_OK);
    // S_FALSE still counts as an initialization and needs its own CoUninitialize, while the
    // refused change of mode below does not. That makes two calls at the end and a count of 0.
    EXPECT_EQ(CoInitialize(NULL), S_FALSE);
    EXPECT_EQ(CoInitializeEx(NULL, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    ASSERT_TRUE(RegisterTestServer());
    ASSERT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    auto* unknown = static_cast<IUnknown*>(object);
    void* again = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, &again), E_NOINTERFACE);
    // Zero references remain, so this was the only one and the refused QueryInterface added none.
    EXPECT_EQ(unknown->Release(), 0u);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(qtr5um::GetComThreadState().initCount, 0);
}

TEST(GuidText, RoundTripsAndRefusesMalformedText) {
    // 38 characters and a terminator. One element less, as in the last check, and StringFromGUID2
    // returns 0.
    WCHAR text[39];
    ASSERT_EQ(StringFromGUID2(kClass, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{9E3D6B2A-1C4F-4E8B-8D21-6A5F0C3B7E19}");
    CLSID back;
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualCLSID(back, kClass));
    EXPECT_EQ(CLSIDFromString(u"{9E3D6B2A-1C4F-4E8B-8D21-6A5F0C3B7E19", &back), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(u"9E3D6B2A-1C4F-4E8B-8D21-6A5F0C3B7E19}", &back), E_INVALIDARG);
    EXPECT_EQ(StringFromGUID2(kClass, text, 38), 0);
}

}  // namespace

namespace {

TEST_F(ModuleTest, PathsIgnoreLetterCaseAsOnWindows) {
    std::string dir = host.dir() + "/Servers";
    std::filesystem::create_directory(dir);
    // The file and its directory have mixed-case names on disk, while the load below asks for both
    // in lower case.
    std::filesystem::copy_file(QTR5_UM_TEST_MODULE, dir + "/UmTest.DLL");
    std::u16string lower = winfmt::Utf8ToUtf16((host.dir() + "/servers/umtest.dll").c_str());
    HMODULE m = LoadLibraryW(lower.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetModuleHandleW(TEXT("UMTEST.dll")), m);  // found by its base name, whatever its case
    WCHAR name[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(m, name, MAX_PATH), 0u);
    EXPECT_EQ(winfmt::Utf16ToUtf8(name), dir + "/UmTest.DLL");  // the file's own spelling
    EXPECT_TRUE(FreeLibrary(m));
    std::u16string wrong = winfmt::Utf8ToUtf16((host.dir() + "/servers/umtest2.dll").c_str());
    // Ignoring case must not loosen the match further: no file has this name in any case.
    EXPECT_EQ(LoadLibraryW(wrong.c_str()), nullptr);
}

TEST_F(ModuleTest, CoFreeUnusedLibrariesUnloadsOnlyServersThatAgree) {
    ASSERT_EQ(CoInitialize(NULL), S_OK);
    ASSERT_TRUE(RegisterTestServer());
    const WCHAR path[] = TEXT(QTR5_UM_TEST_MODULE);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &first), S_OK);
    ASSERT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &second), S_OK);  // loaded once
    // GetModuleHandleW does not add to the module's reference count, so m does not keep the server
    // loaded. Neither m nor canUnload may be used once it is unloaded.
    HMODULE m = GetModuleHandleW(path);
    ASSERT_NE(m, nullptr);
    auto canUnload = Proc<HRESULT (*)()>(m, "DllCanUnloadNow");
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(path), m);  // an object lives
    static_cast<IUnknown*>(first)->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(path), m);
    // With the last object gone the server can agree to unload, and the next CoFreeUnusedLibraries
    // removes it. With one of the two still alive it had to stay.
    static_cast<IUnknown*>(second)->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(path), nullptr);
    CoUninitialize();
}

}  // namespace
