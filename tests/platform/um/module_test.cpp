// Modules and COM: LoadLibrary with DllMain calls for threads, GetProcAddress,
// and CoCreateInstance of an in-process server registered in HKEY_CLASSES_ROOT.
#include <windows.h>

#include <gtest/gtest.h>

#include "hosttest.h"

namespace {

constexpr DWORD kLong = 30000;
const CLSID kClass = {0x9E3D6B2A, 0x1C4F, 0x4E8B, {0x8D, 0x21, 0x6A, 0x5F, 0x0C, 0x3B, 0x7E, 0x19}};

template <typename F>
F Proc(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class ModuleTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
};

DWORD WINAPI Nothing(LPVOID) { return 0; }

TEST_F(ModuleTest, LoadedModuleHearsOfThreadsAndItsUnload) {
    HMODULE m = LoadLibraryW(TEXT(QTR5_UM_TEST_MODULE));
    ASSERT_NE(m, nullptr);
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
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(LoadLibraryW(u"/no/such/module.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, CoCreateInstanceFindsTheRegisteredServer) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(NULL), S_OK);
    EXPECT_EQ(CoInitialize(NULL), S_FALSE);
    EXPECT_EQ(CoInitializeEx(NULL, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    WCHAR key[80] = u"CLSID\\";
    StringFromGUID2(kClass, key + 6, 40);
    wcscat_s(key, 80, u"\\InprocServer32");
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, NULL, 0, KEY_WRITE, NULL, &k, NULL), ERROR_SUCCESS);
    const WCHAR path[] = TEXT(QTR5_UM_TEST_MODULE);
    RegSetValueExW(k, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(k);
    ASSERT_EQ(CoCreateInstance(kClass, NULL, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    auto* unknown = static_cast<IUnknown*>(object);
    void* again = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, &again), E_NOINTERFACE);
    EXPECT_EQ(unknown->Release(), 0u);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(qtr5um::GetComThreadState().initCount, 0);
}

TEST(GuidText, RoundTripsAndRefusesMalformedText) {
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
