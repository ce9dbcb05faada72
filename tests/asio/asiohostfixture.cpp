/*
 * Plays the ASIO host for the tests. StartMachine brings up the simulated units, clears the shared
 * record, loads and registers the driver module and creates the driver through COM; TearDown takes
 * this apart again. ASIO callbacks carry no context pointer, so they leave what they see in the
 * one HostRecord that Record returns and set its events. The WaitFor methods sleep on those events
 * and judge by the counters.
 */
#include "asiohostfixture.h"

#include <namedeventset.h>
#include <settingsstore.h>
#include <winsvc.h>

#include "servicestatus.h"

namespace asiotest {

// Widens byte by byte, which is right for ASCII text.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Registers the module's COM class as well as loading it, so that CoCreateInstance can find the
// driver by its class ID. Null stands for a failure of either step.
HMODULE LoadDriverModule() {
    HMODULE module = LoadLibraryW(Widen(QTR5_ASIO_DRIVER_MODULE).c_str());
    if (module == NULL) return NULL;
    auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    if (registerServer == nullptr || registerServer() != S_OK) return NULL;
    return module;
}

HostRecord& Record() {
    static HostRecord record;
    return record;
}

// Sets the defaults of a host that reports engine version 2 and declines time info. The two event
// handles are left alone; StartMachine assigns them afterwards.
void HostRecord::Clear() {
    resetRequests = 0;
    switches = 0;
    timeInfoSwitches = 0;
    engineVersion = 2;
    supportsTimeInfo = 0;
    callOutputReady = false;
    driver = nullptr;
    lastTimeInfoFlags = 0;
    lastPosition = {};
    onSwitch = nullptr;
}

namespace {

constexpr const char16_t* kServiceName = u"vrqtr5service";

void BufferSwitch(LONG index, ASIOBool) {
    HostRecord& record = Record();
    // The test's hook runs before outputReady, which tells the driver that the output data is
    // complete. The count and the event come last, so a waiter that sees the new count knows the
    // hook has finished.
    if (record.onSwitch != nullptr) record.onSwitch(index);
    if (record.callOutputReady && record.driver != nullptr) record.driver->outputReady();
    record.switches++;
    SetEvent(record.switchEvent);
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool direct) {
    HostRecord& record = Record();
    // Stored before BufferSwitch raises the count and wakes the waiter. A switch with time info
    // counts in both switches and timeInfoSwitches.
    record.lastTimeInfoFlags = time->timeInfo.flags;
    record.lastPosition = time->timeInfo.samplePosition;
    record.timeInfoSwitches++;
    BufferSwitch(index, direct);
    return time;
}

void SampleRateDidChange(ASIOSampleRate) {}

LONG AsioMessage(LONG selector, LONG value, void*, double*) {
    HostRecord& record = Record();
    switch (selector) {
    case kAsioSelectorSupported:
        // kAsioSupportsTimeInfo is a known selector even when the answer to it, supportsTimeInfo,
        // is 0.
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioSupportsTimeInfo;
    case kAsioEngineVersion:
        return record.engineVersion;
    case kAsioSupportsTimeInfo:
        return record.supportsTimeInfo;
    case kAsioResetRequest:
        record.resetRequests++;
        SetEvent(record.resetEvent);
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

}  // namespace

ASIOCallbacks* HostCallbacks() { return &callbacks; }

void AsioHostTest::StartMachine(qtr5test::UnitOptions options) {
    machine = std::make_unique<qtr5test::UnitHost>(options);
    // A machine without units need not report that it started, which lets a test reach init with
    // nothing attached.
    ASSERT_TRUE(options.units == 0 || machine->Started());
    HostRecord& record = Record();
    // Must come before CreateDriver, which stores the new driver in the record; clearing later
    // would wipe it.
    record.Clear();
    record.resetEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    record.switchEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    CoInitialize(NULL);
    module = LoadDriverModule();
    ASSERT_NE(module, nullptr);
    asio = CreateDriver();
    ASSERT_NE(asio, nullptr);
}

IASIO* AsioHostTest::CreateDriver() {
    IASIO* driver = nullptr;
    // ASIO drivers use their class ID as the interface ID too, hence the same value twice.
    if (FAILED(CoCreateInstance(CLSID_QelAsioDriver, NULL, CLSCTX_INPROC_SERVER, CLSID_QelAsioDriver, (void**)&driver)))
        return nullptr;
    Record().driver = driver;
    return driver;
}

void AsioHostTest::ReleaseDriver() {
    if (asio != nullptr) asio->Release();
    asio = nullptr;
    Record().driver = nullptr;
}

void AsioHostTest::TearDown() {
    // The driver goes first, while the units and COM it works with are still there. The service is
    // stopped only if it runs, as a test need not have started it.
    ReleaseDriver();
    if (qtr5test::ServiceState(kServiceName) == SERVICE_RUNNING) StopRateService();
    machine.reset();
    CoUninitialize();
}

bool AsioHostTest::WaitForResets(long count) {
    // The event resets itself and merges several signals into one, so the counter decides and the
    // event merely wakes the loop. If two resets came before the call, a count of 2 returns
    // without waiting. kLongWait limits each wait, not the total.
    while (Record().resetRequests < count)
        if (WaitForSingleObject(Record().resetEvent, kLongWait) != WAIT_OBJECT_0) return false;
    return true;
}

bool AsioHostTest::WaitForSwitches(long count) {
    while (Record().switches < count)
        if (WaitForSingleObject(Record().switchEvent, kLongWait) != WAIT_OBJECT_0) return false;
    return true;
}

bool AsioHostTest::StartRateService() { return qtr5test::InstallAndStartService(QTR5_SERVICE_PROGRAM, kServiceName); }
bool AsioHostTest::StopRateService() { return qtr5test::SetServiceRunning(kServiceName, false); }

void AsioHostTest::WriteSetting(int id, ULONG value) {
    SettingsStore store;
    store.CreateDefaultSettings();
    EXPECT_EQ(store.WriteSetting(id, &value, sizeof value), SETTING_OK);
}

void AsioHostTest::WriteSettingAndSignal(int id, ULONG value) {
    // Written before the signal, so that whoever wakes up finds the new value.
    WriteSetting(id, value);
    EXPECT_TRUE(SignalSettingsChanged());
}

LONG AsioHostTest::CreateBuffers(LONG inputs, LONG outputs) {
    LONG minimum = 0, maximum = 0, size = 0, granularity = 0;
    EXPECT_EQ(asio->getBufferSize(&minimum, &maximum, &size, &granularity), ASE_OK);
    // Kept in the fixture so that a test can reach the buffer addresses the driver writes into it.
    // The size used and returned is the driver's preferred one.
    buffers = Channels(inputs, outputs);
    EXPECT_EQ(asio->createBuffers(buffers.data(), (LONG)buffers.size(), size, HostCallbacks()), ASE_OK);
    return size;
}

// Inputs come first: Channels(2, 2) puts inputs 0 and 1 in entries 0 and 1, and outputs 0 and 1 in
// entries 2 and 3.
std::vector<ASIOBufferInfo> Channels(LONG inputs, LONG outputs) {
    std::vector<ASIOBufferInfo> infos;
    for (LONG c = 0; c < inputs; c++) infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (LONG c = 0; c < outputs; c++) infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    return infos;
}

}  // namespace asiotest
