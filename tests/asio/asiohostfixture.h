// A test ASIO host in the test process: the machine with its units (the unit
// host), the driver registered from its module and created by class ID as a
// host does, and callbacks that record what the driver tells the host.
#pragma once

#include <windows.h>

#include <asioclsid.h>
#include <asiointerface.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "unithost.h"

namespace asiotest {

constexpr DWORD kLongWait = 60000;

std::u16string Widen(const std::string& text);

// Loads the driver's module and registers it (DllRegisterServer).
HMODULE LoadDriverModule();

// What the driver told the host, shared with the callbacks (which have no
// context argument).
struct HostRecord {
    std::atomic<long> resetRequests{0};
    std::atomic<long> switches{0};
    std::atomic<long> timeInfoSwitches{0};
    LONG engineVersion = 2;
    LONG supportsTimeInfo = 0;
    bool callOutputReady = false;
    IASIO* driver = nullptr;
    HANDLE resetEvent = NULL;   // set at every reset request
    HANDLE switchEvent = NULL;  // set at every buffer switch
    ULONG lastTimeInfoFlags = 0;
    ASIOSamples lastPosition = {};
    // Called in each switch with the ASIO buffer index (the test's period work).
    void (*onSwitch)(LONG index) = nullptr;
    // Back to a new host's state: every test starts its own driver, and a
    // count left by the one before would end its waits at once.
    void Clear();
};
HostRecord& Record();
ASIOCallbacks* HostCallbacks();

class AsioHostTest : public ::testing::Test {
protected:
    // Starts the machine with the given units and creates the driver.
    void StartMachine(qtr5test::UnitOptions options = {});
    void TearDown() override;
    // A new driver object by class ID, as hosts make it; NULL when refused.
    IASIO* CreateDriver();
    void ReleaseDriver();
    // Waits for the n-th reset request since the start.
    bool WaitForResets(long count);
    bool WaitForSwitches(long count);
    // The sample-rate service: installed and started through the manager,
    // stopped again; true when it reached the state.
    bool StartRateService();
    bool StopRateService();
    // Writes a setting of the per-user key as the control panel does, and
    // signals the listening driver.
    void WriteSettingAndSignal(int id, ULONG value);
    void WriteSetting(int id, ULONG value);
    // Buffers for the first inputs and outputs at the offered size, and the size.
    LONG CreateBuffers(LONG inputs, LONG outputs);
    std::vector<ASIOBufferInfo> buffers;

    std::unique_ptr<qtr5test::UnitHost> machine;
    HMODULE module = NULL;
    IASIO* asio = nullptr;
};

// Buffer infos for the first `inputs` inputs and `outputs` outputs.
std::vector<ASIOBufferInfo> Channels(LONG inputs, LONG outputs);

}  // namespace asiotest
