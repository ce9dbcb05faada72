// The co-installer as the device installer runs it: registered for the media
// class, loaded by SetupDiCallClassInstaller, given the candidate driver
// nodes of a device; what it leaves of their ranks and which node the default
// action then selects.
#include <windows.h>
#include <setupapi.h>

#include <simum/driverlists.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hosttest.h"

namespace {

const GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const WCHAR kCoInstallersKey[] = u"SYSTEM\\CurrentControlSet\\Control\\CoDeviceInstallers";
const WCHAR kMediaClassValue[] = u"{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const WCHAR kModule[] = TEXT(QTR5_COINSTALLER_MODULE);
constexpr DWORD kLast = 0xFFFFFFFF;

struct Node {
    const char* description;
    const char* mfgName;
    DWORD rank;
};

// The package's own nodes match the device's hardware ID; the others match
// less well but some of them rank better.
const Node kOwnAudio{"VORA QTR-5 Audio", "VORA", 0x00FF2000};
const Node kOwnMidi{"VORA QTR-5 MIDI", "VORA", 0x00FF2001};
const Node kClassDriver{"USB Audio Device", "(Generic USB Audio)", 0x00FF0001};
const Node kOtherVendor{"Studio Interface", "Other Maker", 0x00000001};
const Node kOwnMakerOtherDevice{"VORA QTR-5 Control", "VORA", 0x00001000};
const Node kMakerInOtherCase{"VORA QTR-5 Audio", "Vora", 0x00001001};
const Node kMakerWithSuffix{"VORA QTR-5 Audio", "VORAX", 0x00001002};
const Node kMakerWithSpace{"VORA QTR-5 Audio", "VORA ", 0x00001003};
const Node kDescriptionInOtherCase{"vora qtr-5 audio", "VORA", 0x00001004};

typedef DWORD(CALLBACK* CoInstallerRoutine)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

class CoInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoInstaller();
        set = SetupDiCreateDeviceInfoList(&kMediaClass, NULL);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        device = AddDevice(u"USB\\VID_3A51&PID_0005\\QTR50001");
    }
    void TearDown() override {
        simum::ClearSetupFaults();
        if (module) FreeLibrary(module);
        SetupDiDestroyDeviceInfoList(set);
    }

    static void RegisterCoInstaller() {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCoInstallersKey, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL),
                  ERROR_SUCCESS);
        std::u16string entries = std::u16string(kModule) + u",CoInstallerEntryPoint";
        entries.append(2, u'\0');
        EXPECT_EQ(RegSetValueExW(key, kMediaClassValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(entries.data()),
                                 static_cast<DWORD>(entries.size() * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    SP_DEVINFO_DATA AddDevice(const WCHAR* instanceId) {
        SP_DEVINFO_DATA element{};
        element.cbSize = sizeof(element);
        EXPECT_TRUE(SetupDiCreateDeviceInfoW(set, instanceId, &kMediaClass, NULL, NULL, 0, &element));
        return element;
    }

    void Offer(PSP_DEVINFO_DATA element, const std::vector<Node>& nodes) {
        DWORD type = element ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
        for (const Node& node : nodes) {
            simum::DriverNodeSpec spec;
            spec.description = node.description;
            spec.mfgName = node.mfgName;
            spec.providerName = node.mfgName;
            spec.rank = node.rank;
            spec.flags = 0x00002000;
            ASSERT_TRUE(simum::AddDriverNode(set, element, type, spec));
        }
    }

    // Rank and flags of every node, in list order.
    std::vector<DWORD> Ranks(PSP_DEVINFO_DATA element) {
        std::vector<DWORD> ranks;
        SP_DRVINFO_DATA_V2_A info{};
        info.cbSize = sizeof(info);
        DWORD type = element ? SPDIT_COMPATDRIVER : SPDIT_CLASSDRIVER;
        for (DWORD index = 0; SetupDiEnumDriverInfoA(set, element, type, index, &info); ++index) {
            SP_DRVINSTALL_PARAMS params{};
            params.cbSize = sizeof(params);
            EXPECT_TRUE(SetupDiGetDriverInstallParamsA(set, element, &info, &params));
            EXPECT_EQ(params.Flags, 0x00002000u) << info.Description;
            ranks.push_back(params.Rank);
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        return ranks;
    }

    static std::vector<DWORD> RanksOf(const std::vector<Node>& nodes) {
        std::vector<DWORD> ranks;
        for (const Node& node : nodes) ranks.push_back(node.rank);
        return ranks;
    }

    // The installation step as Windows runs it, and the node it selected.
    std::string SelectBestDriver(PSP_DEVINFO_DATA element) {
        EXPECT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, element)) << GetLastError();
        simum::ClearSetupFaults();
        SP_DRVINFO_DATA_V2_A selected{};
        selected.cbSize = sizeof(selected);
        if (!SetupDiGetSelectedDriverA(set, element, &selected)) return "(none)";
        return std::string(selected.Description) + " / " + selected.MfgName;
    }

    // The entry point of the module loaded as the installer loads it.
    CoInstallerRoutine EntryPoint() {
        if (!module) module = LoadLibraryW(kModule);
        EXPECT_NE(module, nullptr);
        return reinterpret_cast<CoInstallerRoutine>(
            reinterpret_cast<void*>(GetProcAddress(module, "CoInstallerEntryPoint")));
    }

    qtr5test::TestHost host;
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device{};
    HMODULE module = NULL;
};

std::string Label(const Node& node) { return std::string(node.description) + " / " + node.mfgName; }

// The candidates offered, a SetupAPI call to fail (none when nth is 0), and
// what the step leaves: the ranks in list order and the node selected.
struct SelectionCase {
    const char* name;
    std::vector<Node> offered;
    std::vector<DWORD> ranksAfter;
    Node selected;
    simum::SetupCall failing = simum::SetupCall::EnumDriverInfo;
    unsigned nth = 0;
    DWORD error = 0;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class SelectionTest : public CoInstallerTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, OwnNodesOfferedRankEveryOtherLast) {
    const SelectionCase& c = GetParam();
    Offer(&device, c.offered);
    simum::FailSetupCall(c.failing, c.nth, c.error);
    EXPECT_EQ(SelectBestDriver(&device), Label(c.selected));
    EXPECT_EQ(Ranks(&device), c.ranksAfter);
}

std::string CaseName(const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Candidates, SelectionTest,
    ::testing::Values(
        SelectionCase{"OwnAudioAndClassDriver", {kClassDriver, kOwnAudio}, {kLast, kOwnAudio.rank}, kOwnAudio},
        SelectionCase{"OwnAudioAfterBetterOthers",
                      {kOtherVendor, kOwnAudio, kClassDriver},
                      {kLast, kOwnAudio.rank, kLast},
                      kOwnAudio},
        SelectionCase{"NoOwnNode", {kClassDriver, kOtherVendor}, {kClassDriver.rank, kOtherVendor.rank}, kOtherVendor},
        SelectionCase{
            "OwnMakerOtherDescription", {kOwnMakerOtherDevice, kOwnAudio}, {kLast, kOwnAudio.rank}, kOwnAudio},
        SelectionCase{
            "OwnMakerOtherDescriptionAlone", {kOwnMakerOtherDevice}, {kOwnMakerOtherDevice.rank}, kOwnMakerOtherDevice},
        SelectionCase{"MakerInOtherCaseBesideOwn", {kMakerInOtherCase, kOwnMidi}, {kLast, kOwnMidi.rank}, kOwnMidi},
        SelectionCase{"MakerInOtherCaseAlone", {kMakerInOtherCase}, {kMakerInOtherCase.rank}, kMakerInOtherCase},
        SelectionCase{"MakerNearlyOwn",
                      {kMakerWithSuffix, kMakerWithSpace, kDescriptionInOtherCase, kOwnAudio},
                      {kLast, kLast, kLast, kOwnAudio.rank},
                      kOwnAudio},
        SelectionCase{
            "BothOwnNodes", {kOwnMidi, kClassDriver, kOwnAudio}, {kOwnMidi.rank, kLast, kOwnAudio.rank}, kOwnAudio}),
    CaseName);

// The flag of one step does not carry into the next: a device without an own
// node, after one with, keeps its ranking.
TEST_F(CoInstallerTest, EachStepSearchesAgain) {
    SP_DEVINFO_DATA other = AddDevice(u"USB\\VID_1234&PID_0001\\OTHER");
    Offer(&device, {kClassDriver, kOwnAudio});
    Offer(&other, {kOtherVendor, kClassDriver});
    EXPECT_EQ(SelectBestDriver(&device), Label(kOwnAudio));
    EXPECT_EQ(SelectBestDriver(&other), Label(kOtherVendor));
    EXPECT_EQ(Ranks(&other), RanksOf({kOtherVendor, kClassDriver}));
}

// Without an element the walk is over the set's class-driver list; the
// element's compatible list is not touched.
TEST_F(CoInstallerTest, NoElementRanksTheClassDriverList) {
    Offer(NULL, {kOtherVendor, kOwnAudio, kClassDriver});
    Offer(&device, {kClassDriver, kOwnAudio});
    COINSTALLER_CONTEXT_DATA context{FALSE, NO_ERROR, NULL};
    CoInstallerRoutine entry = EntryPoint();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(DIF_SELECTBESTCOMPATDRV, set, NULL, &context), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(Ranks(NULL), (std::vector<DWORD>{kLast, kOwnAudio.rank, kLast}));
    EXPECT_EQ(Ranks(&device), RanksOf({kClassDriver, kOwnAudio}));
}

// Every installation function is answered NO_ERROR, never with a request for
// post-processing; only DIF_SELECTBESTCOMPATDRV changes a rank, and the
// context is left as it was given.
TEST_F(CoInstallerTest, EveryFunctionAnswersNoErrorAndOnlyTheSelectionRanks) {
    std::vector<Node> offered = {kClassDriver, kOwnAudio};
    Offer(&device, offered);
    CoInstallerRoutine entry = EntryPoint();
    ASSERT_NE(entry, nullptr);
    std::vector<DI_FUNCTION> functions;
    for (DI_FUNCTION function = 0; function <= 0x30; ++function) functions.push_back(function);
    functions.insert(functions.end(), {0x100, 0xFFFF, 0xFFFFFFFF});
    for (BOOL postProcessing : {FALSE, TRUE}) {
        for (DI_FUNCTION function : functions) {
            if (function == DIF_SELECTBESTCOMPATDRV) continue;
            SCOPED_TRACE(testing::Message() << "function 0x" << std::hex << function << " post " << postProcessing);
            COINSTALLER_CONTEXT_DATA context{postProcessing, NO_ERROR, NULL};
            EXPECT_EQ(entry(function, set, &device, &context), static_cast<DWORD>(NO_ERROR));
            EXPECT_EQ(context.PostProcessing, postProcessing);
            EXPECT_EQ(context.PrivateData, nullptr);
            EXPECT_EQ(Ranks(&device), RanksOf(offered));
        }
    }
    SP_DRVINFO_DATA_V2_A selected{};
    selected.cbSize = sizeof(selected);
    EXPECT_FALSE(SetupDiGetSelectedDriverA(set, &device, &selected));
    COINSTALLER_CONTEXT_DATA context{FALSE, NO_ERROR, NULL};
    EXPECT_EQ(entry(DIF_SELECTBESTCOMPATDRV, set, &device, &context), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(context.PrivateData, nullptr);
    EXPECT_EQ(Ranks(&device), (std::vector<DWORD>{kLast, kOwnAudio.rank}));
}

// A SetupAPI call failing part-way. The step visits the nodes twice: once to
// find an own node (calls 1 to 4 of each function, enumeration 1 to 5), once
// to rank the others last (the calls after). A failure that concerns one node
// (its trace-only device parameters, its driver parameters, its rank change)
// leaves that node as it is and the walk goes on, so no other node keeps its
// rank; only a failed enumeration ends a walk.
const Node kWorseThanOwn{"Old Interface", "Other Maker", 0x00FF3000};
const std::vector<Node> kWalked = {kWorseThanOwn, kOwnAudio, kOtherVendor, kClassDriver};

using simum::SetupCall;
const std::vector<DWORD> kUnchanged = {kWorseThanOwn.rank, kOwnAudio.rank, kOtherVendor.rank, kClassDriver.rank};
const std::vector<DWORD> kOthersLast = {kLast, kOwnAudio.rank, kLast, kLast};

SelectionCase Failing(const char* name, SetupCall call, unsigned nth, DWORD error, std::vector<DWORD> ranksAfter,
                      Node selected) {
    return SelectionCase{name, kWalked, std::move(ranksAfter), selected, call, nth, error};
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SelectionTest,
    ::testing::Values(Failing("EnumerationBeforeOwnNode", SetupCall::EnumDriverInfo, 2, ERROR_NOT_ENOUGH_MEMORY,
                              kUnchanged, kOtherVendor),
                      Failing("EnumerationAfterOwnNode", SetupCall::EnumDriverInfo, 3, ERROR_NOT_ENOUGH_MEMORY,
                              kOthersLast, kOwnAudio),
                      Failing("EnumerationWhileRanking", SetupCall::EnumDriverInfo, 8, ERROR_NOT_ENOUGH_MEMORY,
                              {kLast, kOwnAudio.rank, kOtherVendor.rank, kClassDriver.rank}, kOtherVendor),
                      Failing("DeviceParametersWhileSearching", SetupCall::GetDeviceInstallParams, 1,
                              ERROR_INVALID_PARAMETER, kOthersLast, kOwnAudio),
                      Failing("DeviceParametersWhileRanking", SetupCall::GetDeviceInstallParams, 5,
                              ERROR_INVALID_PARAMETER, kOthersLast, kOwnAudio),
                      Failing("DriverParametersOfOtherNodeWhileSearching", SetupCall::GetDriverInstallParams, 1,
                              ERROR_INVALID_PARAMETER, kOthersLast, kOwnAudio),
                      Failing("DriverParametersOfOwnNodeWhileSearching", SetupCall::GetDriverInstallParams, 2,
                              ERROR_INVALID_PARAMETER, kUnchanged, kOtherVendor),
                      Failing("DriverParametersWhileRanking", SetupCall::GetDriverInstallParams, 5,
                              ERROR_INVALID_PARAMETER, {kWorseThanOwn.rank, kOwnAudio.rank, kLast, kLast}, kOwnAudio),
                      Failing("RankChangeOfFirstOtherNode", SetupCall::SetDriverInstallParams, 1, ERROR_ACCESS_DENIED,
                              {kWorseThanOwn.rank, kOwnAudio.rank, kLast, kLast}, kOwnAudio),
                      Failing("RankChangeOfBetterNode", SetupCall::SetDriverInstallParams, 2, ERROR_ACCESS_DENIED,
                              {kLast, kOwnAudio.rank, kOtherVendor.rank, kLast}, kOtherVendor)),
    CaseName);

// With its trace provider enabled by control GUID, the walk traces each node:
// the element's driver path, the node's texts, its date as long date and time
// text and its version in four parts; the functions it passes through are
// named, or given by number when they have no trace of their own.
TEST_F(CoInstallerTest, TracesEachNodeAndEachFunction) {
    qtr5test::TempDir dir;
    std::string traceFile = dir.path() + "/trace.txt";
    setenv("QTR5_TRACE", "{F61CE905-044C-4DF3-AE23-F9D983BDE4F4}:5", 1);
    setenv("QTR5_TRACE_FILE", traceFile.c_str(), 1);
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &device, &params));
    strcpy(params.DriverPath, "C:\\Windows\\INF\\oem7.inf");
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsA(set, &device, &params));
    simum::DriverNodeSpec spec;
    spec.description = kOwnAudio.description;
    spec.mfgName = kOwnAudio.mfgName;
    spec.providerName = "VORA Provider";
    ULONGLONG date = 133541246450000000ull;  // 2024-03-05 15:04:05 UTC
    spec.date = FILETIME{static_cast<DWORD>(date), static_cast<DWORD>(date >> 32)};
    spec.version = (6ull << 48) | (1ull << 32) | (7601ull << 16) | 23;
    ASSERT_TRUE(simum::AddDriverNode(set, &device, SPDIT_COMPATDRIVER, spec));
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &device));
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &device));
    EXPECT_TRUE(SetupDiCallClassInstaller(DIF_UNREMOVE, set, &device));
    SetupDiDestroyDeviceInfoList(set);  // unloads the module
    set = SetupDiCreateDeviceInfoList(&kMediaClass, NULL);
    unsetenv("QTR5_TRACE");
    unsetenv("QTR5_TRACE_FILE");
    std::ifstream in(traceFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string trace = text.str();
    EXPECT_NE(trace.find("node 0: DriverPath \"C:\\Windows\\INF\\oem7.inf\" Description \"VORA QTR-5 Audio\" "
                         "MfgName \"VORA\" ProviderName \"VORA Provider\" date Tuesday, March 5, 2024 3:04:05 PM "
                         "version 6.1.7601.23"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("own driver node \"VORA QTR-5 Audio\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("DIF_INSTALLDEVICE: nothing to do"), std::string::npos) << trace;
    EXPECT_NE(trace.find("installation function 0x16: nothing to do"), std::string::npos) << trace;
}

}  // namespace
