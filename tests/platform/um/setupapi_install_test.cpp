// Device installation in SetupAPI: the driver lists and install parameters
// of an installer's own set, and SetupDiCallClassInstaller running a class's
// co-installers around the default action, with post-processing.
#include <windows.h>
#include <setupapi.h>

#include <simum/driverlists.h>

#include <gtest/gtest.h>

#include <string>

#include "hosttest.h"

namespace {

// Builds a device information set with one generated device, offers drivers to it through simum
// and checks the driver list calls and SetupDiCallClassInstaller. For co-installers,
// RegisterProbes writes entries under the class's registry value and loads the probe module into
// this process. When the set later loads the same module it shares the probe's globals, so answers
// given through behave reach the routines and log shows their calls. The entries must be
// registered before the set's first installer step, which is when they are loaded.
const GUID kProbeClass = {0x6B1C2E7D, 0x9A40, 0x4F35, {0xB2, 0x8E, 0x3D, 0x51, 0xC7, 0x0A, 0x94, 0x6F}};
// The text form of kProbeClass. The registry value is named by it, so the two must be changed
// together or the co-installers will not be found.
const WCHAR kProbeClassValue[] = u"{6B1C2E7D-9A40-4F35-B28E-3D51C70A946F}";
const WCHAR kProbe[] = TEXT(QTR5_PROBE_COINSTALLER);

// Gives null when the module has no export of that name. Nothing checks F against the export, so
// it must match the real signature.
template <typename F>
F Proc(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class SetupInstallTest : public ::testing::Test {
protected:
    // DICD_GENERATE_ID turns the bare name into a full instance ID, ROOT\PROBE\0000 for the first
    // device of a new host. A later check for duplicates relies on that ID.
    void SetUp() override {
        set = SetupDiCreateDeviceInfoList(&kProbeClass, NULL);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        device.cbSize = sizeof(device);
        ASSERT_TRUE(SetupDiCreateDeviceInfoW(set, u"PROBE", &kProbeClass, NULL, NULL, DICD_GENERATE_ID, &device));
    }
    // Also runs when SetUp or a test stops early, so each handle is checked first. A test that
    // releases one itself must reset the member, or it would be released twice here. Armed faults
    // are cleared so that none reaches the next test.
    void TearDown() override {
        simum::ClearSetupFaults();
        if (probe) FreeLibrary(probe);
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }

    void Offer(const char* description, DWORD rank) {
        simum::DriverNodeSpec spec;
        spec.description = description;
        spec.mfgName = "Maker";
        spec.rank = rank;
        ASSERT_TRUE(simum::AddDriverNode(set, &device, SPDIT_COMPATDRIVER, spec));
    }

    // The text "(none)" stands for no selection, so callers can compare one string in both cases.
    std::string Selected() {
        SP_DRVINFO_DATA_V2_A info{};
        info.cbSize = sizeof(info);
        if (!SetupDiGetSelectedDriverA(set, &device, &info)) return "(none)";
        return info.Description;
    }

    // Registers the entries for the class and loads the probe to steer it.
    void RegisterProbes(const std::u16string& entries) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers", 0,
                                  NULL, 0, KEY_WRITE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        // A REG_MULTI_SZ list ends with an empty string. Each entry brings its own NUL, and the
        // one added here closes the list; size() counts both.
        std::u16string value = entries + u'\0';
        EXPECT_EQ(RegSetValueExW(key, kProbeClassValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                 static_cast<DWORD>(value.size() * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // The test's own reference, apart from the one the set takes. It makes the probe's globals
        // reachable before the first step.
        probe = LoadLibraryW(kProbe);
        ASSERT_NE(probe, nullptr);
        behave = Proc<void (*)(const char*, DWORD, BOOL, DWORD)>(probe, "ProbeBehave");
        log = Proc<const char* (*)()>(probe, "ProbeLog");
        ASSERT_TRUE(behave && log);
    }

    // Produces "module,routine" with its terminator, so entries can be joined with + into a list
    // in call order.
    std::u16string Entry(const char16_t* routine) { return std::u16string(kProbe) + u"," + routine + u'\0'; }

    qtr5test::TestHost host;
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
    HMODULE probe = NULL;
    void (*behave)(const char*, DWORD, BOOL, DWORD) = nullptr;
    const char* (*log)() = nullptr;
};

TEST_F(SetupInstallTest, ListsAndParametersRefuseWhatTheyDoNotName) {
    Offer("first", 5);
    SP_DRVINFO_DATA_V2_A info{};
    // Too small by 16 bytes, so the structure is refused before anything is looked up.
    info.cbSize = sizeof(info) - 16;
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, 0, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    info.cbSize = sizeof(info);
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &device, SPDIT_NODRIVER, 0, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set, NULL, SPDIT_CLASSDRIVER, 0, &info));  // the set's own list is empty
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    ASSERT_TRUE(SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, 0, &info));
    EXPECT_STREQ(info.Description, "first");
    SP_DRVINSTALL_PARAMS params{};
    params.cbSize = sizeof(params);
    SP_DRVINFO_DATA_V2_A unknown = info;
    // The text is still that of a listed driver, so the refusal shows that a driver is recognised
    // by Reserved and not by its description alone.
    unknown.Reserved += 100;
    EXPECT_FALSE(SetupDiGetDriverInstallParamsA(set, &device, &unknown, &params));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupDiGetDriverInstallParamsA(set, NULL, &info, &params));  // not in the set's list
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(SetupDiGetDriverInstallParamsA(set, &device, &info, &params));
    EXPECT_EQ(params.Rank, 5u);
    params.Rank = 9;
    params.cbSize = 16;
    EXPECT_FALSE(SetupDiSetDriverInstallParamsA(set, &device, &info, &params));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    params.cbSize = sizeof(params);
    ASSERT_TRUE(SetupDiSetDriverInstallParamsA(set, &device, &info, &params));
    ASSERT_TRUE(SetupDiGetDriverInstallParamsA(set, &device, &info, &params));
    EXPECT_EQ(params.Rank, 9u);
    SP_DEVINSTALL_PARAMS_A deviceParams{};
    deviceParams.cbSize = sizeof(deviceParams);
    // Fills the whole array, leaving no terminator anywhere in it.
    memset(deviceParams.DriverPath, 'x', sizeof(deviceParams.DriverPath));
    EXPECT_FALSE(SetupDiSetDeviceInstallParamsA(set, &device, &deviceParams));  // no NUL in the path
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    simum::DriverNodeSpec tooLong;
    // Description holds LINE_LEN characters including the terminator, so this text is one too
    // long.
    tooLong.description.assign(LINE_LEN, 'd');
    EXPECT_FALSE(simum::AddDriverNode(set, &device, SPDIT_COMPATDRIVER, tooLong));
    // Without DICD_GENERATE_ID the name is taken as a complete instance ID, here the one SetUp's
    // device already has.
    EXPECT_FALSE(SetupDiCreateDeviceInfoW(set, u"ROOT\\PROBE\\0000", &kProbeClass, NULL, NULL, 0, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVINST_ALREADY_EXISTS));
}

// The default action selects the lowest rank, the first listed among equals;
// an injected fault fails its call once, at its count, and changes nothing.
TEST_F(SetupInstallTest, DefaultActionSelectsTheLowestRank) {
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_COMPAT_DRIVERS));
    Offer("worse", 7);
    Offer("best", 2);
    Offer("equal", 2);
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &device));
    EXPECT_EQ(Selected(), "best");
    // The count is 2, so the first enumeration below passes, the second fails, and the third
    // succeeds with the same index. Index 1 is "best" because the list keeps the order of
    // offering, not of rank.
    simum::FailSetupCall(simum::SetupCall::EnumDriverInfo, 2, ERROR_NOT_ENOUGH_MEMORY);
    SP_DRVINFO_DATA_V2_A info{};
    info.cbSize = sizeof(info);
    EXPECT_TRUE(SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, 0, &info));
    EXPECT_FALSE(SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, 1, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(SetupDiEnumDriverInfoA(set, &device, SPDIT_COMPATDRIVER, 1, &info));
    EXPECT_STREQ(info.Description, "best");
}

// One run of the installer step: what each probe answers, and the log, last error and selected
// driver expected afterwards. firstPost counts only when firstPostAnswersResult is false; the
// second probe hands on the result it is given.
struct InstallerCase {
    const char* name;
    bool withDrivers;  // else the default action fails with ERROR_NO_COMPAT_DRIVERS
    DWORD firstPre, secondPre;
    bool firstPostAnswersResult;
    DWORD firstPost;
    const char* log;
    DWORD result;
    const char* selected;
};

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const InstallerCase& c, std::ostream* os) { *os << c.name; }

// SetupInstallTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InstallerTest : public SetupInstallTest, public ::testing::WithParamInterface<InstallerCase> {};

// Pre-processing in registry order, then the default action, then
// post-processing in reverse order with the result so far and the
// co-installer's own PrivateData; an error before the default action ends
// the step there. Entries that do not load or lack their routine are left out.
TEST_P(InstallerTest, CoInstallersRunAroundTheDefaultAction) {
    const InstallerCase& c = GetParam();
    // The two unusable entries stand between the good ones, so the second probe runs only if the
    // list is followed past them.
    RegisterProbes(Entry(u"ProbeFirst") + u"/no/such/module.so,ProbeFirst" + u'\0' + Entry(u"NoSuchRoutine") +
                   Entry(u"ProbeSecond"));
    behave("first", c.firstPre, c.firstPostAnswersResult, c.firstPost);
    behave("second", c.secondPre, TRUE, 0);
    if (c.withDrivers) {
        Offer("worse", 7);
        Offer("best", 2);
    }
    BOOL ok = SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &device);
    EXPECT_EQ(ok, c.result == NO_ERROR);
    // Read before log and Selected run, since Selected makes another SetupAPI call that may change
    // the last error. Success is expected to leave NO_ERROR.
    EXPECT_EQ(GetLastError(), c.result);
    EXPECT_EQ(std::string(log()), c.log);
    EXPECT_EQ(Selected(), c.selected);
}

constexpr DWORD kPost = ERROR_DI_POSTPROCESSING_REQUIRED;

// The probe logs in hexadecimal: 17 is DIF_SELECTBESTCOMPATDRV, E0000228 is
// ERROR_NO_COMPAT_DRIVERS and 5 is ERROR_ACCESS_DENIED. In the last case the first probe asks for
// post-processing and the second answers 5. The default action is skipped, so nothing is selected,
// and only the first probe is called again, with 5 as the result. An entry ending in " lost" would
// mean that PrivateData did not come back.
INSTANTIATE_TEST_SUITE_P(
    Steps, InstallerTest,
    ::testing::Values(InstallerCase{"NoPostProcessing", true, NO_ERROR, NO_ERROR, true, 0,
                                    "first pre 17;second pre 17;", NO_ERROR, "best"},
                      InstallerCase{"BothPostProcess", true, kPost, kPost, true, 0,
                                    "first pre 17;second pre 17;second post 17 0;first post 17 0;", NO_ERROR, "best"},
                      InstallerCase{"PostProcessingSeesTheFailure", false, kPost, NO_ERROR, true, 0,
                                    "first pre 17;second pre 17;first post 17 E0000228;", ERROR_NO_COMPAT_DRIVERS,
                                    "(none)"},
                      InstallerCase{"PostProcessingChangesTheResult", false, kPost, NO_ERROR, false, NO_ERROR,
                                    "first pre 17;second pre 17;first post 17 E0000228;", NO_ERROR, "(none)"},
                      InstallerCase{"FirstRefuses", true, ERROR_ACCESS_DENIED, kPost, true, 0, "first pre 17;",
                                    ERROR_ACCESS_DENIED, "(none)"},
                      InstallerCase{"SecondRefusesAfterFirstAskedForPostProcessing", true, kPost, ERROR_ACCESS_DENIED,
                                    true, 0, "first pre 17;second pre 17;first post 17 5;", ERROR_ACCESS_DENIED,
                                    "(none)"}),
    [](const ::testing::TestParamInfo<InstallerCase>& info) { return std::string(info.param.name); });

// The class's co-installers are loaded at the set's first step and stay
// loaded, once, until the set is destroyed.
TEST_F(SetupInstallTest, CoInstallersLiveAsLongAsTheSet) {
    RegisterProbes(Entry(u"ProbeFirst"));
    // Drops the test's reference, so from here on the module is present only if the set holds it.
    FreeLibrary(probe);
    probe = NULL;
    EXPECT_EQ(GetModuleHandleW(kProbe), nullptr);
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &device));
    // GetModuleHandleW adds no reference, so this handle does not keep the module loaded past the
    // set.
    HMODULE loaded = GetModuleHandleW(kProbe);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device));
    // Both steps appear in one log, 2 for the install and 19 for the registration. A reload
    // between them would have started with an empty log.
    EXPECT_EQ(std::string(Proc<const char* (*)()>(loaded, "ProbeLog")()), "first pre 2;first pre 19;");
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    set = INVALID_HANDLE_VALUE;
    EXPECT_EQ(GetModuleHandleW(kProbe), nullptr);
}

}  // namespace
