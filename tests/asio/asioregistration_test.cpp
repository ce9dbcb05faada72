// Registration of the module as a COM class and an ASIO driver, and the
// module's class object and unload answers.
#include "asiohostfixture.h"

#include <winreg.h>

namespace asiotest {
namespace {

// The class ID is spelled out in both key paths here and again in the expected CLSID value of the
// first test, so the three must change together. The CLSID paths are opened under
// HKEY_CLASSES_ROOT, the ASIO entry under HKEY_LOCAL_MACHINE.
constexpr const char16_t* kClassKey = u"CLSID\\{A04D4C4A-D133-4AD1-B3D7-C90D98DC78F2}";
constexpr const char16_t* kServerKey = u"CLSID\\{A04D4C4A-D133-4AD1-B3D7-C90D98DC78F2}\\InprocServer32";
constexpr const char16_t* kAsioEntry = u"SOFTWARE\\ASIO\\VORA QTR-5 ASIO Driver";

// A value as Read finds it. found stays false both when the key does not open and when the value
// cannot be read.
struct RegString {
    bool found = false;
    DWORD type = 0;
    DWORD bytes = 0;
    std::u16string text;
};

RegString Read(HKEY root, const char16_t* path, const char16_t* name) {
    RegString value;
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
    WCHAR buffer[512] = {};
    // One WCHAR of the zeroed buffer is held back, 1022 of 1024 bytes, so the text ends in a NUL
    // even if the stored data has none. A longer value fails the query and reads as not found.
    value.bytes = sizeof buffer - sizeof(WCHAR);
    value.found = RegQueryValueExW(key, name, NULL, &value.type, (LPBYTE)buffer, &value.bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    // The copy stops at the first NUL, so a missing terminator shows only in bytes.
    value.text = buffer;
    return value;
}

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Missing parent keys are created on the way. A failed assertion leaves only this helper; the
// calling test runs on.
void AddSubkey(HKEY root, const std::u16string& path) {
    HKEY key = NULL;
    ASSERT_EQ(RegCreateKeyW(root, path.c_str(), &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text) c = towlower(c);
    return text;
}

template <typename Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Calls the module's exports directly, without COM. After StartMachine the entries are already in
// place, as the first test reads them without calling Register.
class AsioRegistrationTest : public AsioHostTest {
protected:
    HRESULT Register() { return Export<HRESULT(STDAPICALLTYPE*)()>(module, "DllRegisterServer")(); }
    HRESULT Unregister() { return Export<HRESULT(STDAPICALLTYPE*)()>(module, "DllUnregisterServer")(); }
};

// Every string is REG_SZ with its terminating NUL.
void ExpectString(HKEY root, const char16_t* path, const char16_t* name, const std::u16string& text) {
    const RegString value = Read(root, path, name);
    ASSERT_TRUE(value.found) << (name ? "named value" : "default value");
    EXPECT_EQ(value.type, (DWORD)REG_SZ);
    EXPECT_EQ(value.text, text);
    // The stored size counts the NUL: "Apartment" has 9 characters and takes 20 bytes.
    EXPECT_EQ(value.bytes, (text.size() + 1) * sizeof(WCHAR));
}

TEST_F(AsioRegistrationTest, EntriesAsHostsFindThem) {
    StartMachine();
    const std::u16string path = Lower(Widen(QTR5_ASIO_DRIVER_MODULE));
    ExpectString(HKEY_CLASSES_ROOT, kClassKey, nullptr, u"VORA QTR-5 ASIO Driver");
    ExpectString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path);
    ExpectString(HKEY_CLASSES_ROOT, kServerKey, u"ThreadingModel", u"Apartment");
    ExpectString(HKEY_LOCAL_MACHINE, kAsioEntry, u"CLSID", u"{A04D4C4A-D133-4AD1-B3D7-C90D98DC78F2}");
    ExpectString(HKEY_LOCAL_MACHINE, kAsioEntry, u"Description", u"VORA QTR-5 ASIO Driver");
}

// From the same place the class key stays as it is; the ASIO entry is
// written again from nothing.
TEST_F(AsioRegistrationTest, RegisteringAgainKeepsTheClassKeyAndRewritesTheEntry) {
    StartMachine();
    // Registration does not write these subkeys itself, so one that survives shows its key was
    // kept, and one that is gone shows the key was deleted and rebuilt.
    AddSubkey(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\Added");
    AddSubkey(HKEY_LOCAL_MACHINE, std::u16string(kAsioEntry) + u"\\Added");
    ASSERT_EQ(Register(), S_OK);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\Added"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kAsioEntry) + u"\\Added"));
    ExpectString(HKEY_LOCAL_MACHINE, kAsioEntry, u"Description", u"VORA QTR-5 ASIO Driver");
}

TEST_F(AsioRegistrationTest, RegisteringFromAnotherPathRewritesTheClassKey) {
    StartMachine();
    const std::u16string path = Lower(Widen(QTR5_ASIO_DRIVER_MODULE));
    AddSubkey(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\Added");
    // The same path in other letter case counts as the same place.
    std::u16string upper = path;
    for (char16_t& c : upper) c = towupper(c);
    HKEY key = NULL;
    // This handle stays open across the first Register, which must leave the key alone, and is
    // closed before the second, which deletes it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kServerKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegSetValueExW(key, NULL, 0, REG_SZ, (const BYTE*)upper.c_str(), (DWORD)(upper.size() + 1) * sizeof(WCHAR));
    ASSERT_EQ(Register(), S_OK);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\Added"));
    const std::u16string moved = u"/elsewhere/vrqtr5asio.dll";
    RegSetValueExW(key, NULL, 0, REG_SZ, (const BYTE*)moved.c_str(), (DWORD)(moved.size() + 1) * sizeof(WCHAR));
    RegCloseKey(key);
    ASSERT_EQ(Register(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\Added"));
    // The server path is the module's own again, not the moved one.
    ExpectString(HKEY_CLASSES_ROOT, kServerKey, nullptr, path);
}

TEST_F(AsioRegistrationTest, UnregisteringRemovesBothAndSucceedsAgain) {
    StartMachine();
    // RegDeleteKey refuses a key that has subkeys, so nested ones make Unregister remove a whole
    // tree.
    AddSubkey(HKEY_CLASSES_ROOT, std::u16string(kServerKey) + u"\\Deeper\\Still");
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAsioEntry));
    // The parent key is shared with other ASIO drivers and must outlive this one's entry.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO"));
    EXPECT_EQ(Unregister(), S_OK);
    EXPECT_EQ(CreateDriver(), nullptr);  // no longer found by class ID
    Record().driver = asio;
}

TEST_F(AsioRegistrationTest, ClassObjectAndUnloadAnswers) {
    StartMachine();
    auto getClassObject = Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*)>(module, "DllGetClassObject");
    auto canUnloadNow = Export<HRESULT(STDAPICALLTYPE*)()>(module, "DllCanUnloadNow");
    void* object = nullptr;
    // An interface ID stands in for an unknown class ID; the interface asked for is a valid one,
    // so the refusal comes from the class.
    EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(getClassObject(CLSID_QelAsioDriver, IID_IClassFactory, &object), S_OK);
    // Released first, so that the driver object alone accounts for the S_FALSE below.
    static_cast<IClassFactory*>(object)->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);  // the driver object lives
    ReleaseDriver();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace
}  // namespace asiotest
