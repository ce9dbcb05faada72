// The driver's period loop over units whose kernel completes every request
// at once (the stand-in), so that the loop runs flat out: no heap
// allocation once it has settled, and the life-cycle calls racing the
// loop's end, each other and the machine's power changes.
#include <simum/sessionevents.h>

#include <chrono>
#include <thread>

#include "allocationcount.h"
#include "asiohostfixture.h"
#include "instantunits.h"

namespace asiotest {
namespace {

constexpr long kCountFrom = 100;
constexpr long kCountedPeriods = 2000;

// What the host of these tests sees, shared with its callbacks.
struct LoopHost {
    IASIO* driver = nullptr;
    std::atomic<bool> timeInfo{false}, outputReady{false};
    std::atomic<long> switches{0};
    std::atomic<long> inSwitch{0}, overlapping{0};
    std::atomic<long> resets{0};
    // Host work in each switch, which keeps the loop inside the switch
    // longer (as a real host's processing does).
    std::atomic<long> workMicroseconds{0};
    // Set once the switch count reaches `wanted` (0: nobody waits), and by
    // the racing caller's stop, the end of a power cycle or a reset request.
    std::atomic<long> wanted{0};
    HANDLE reached = NULL, ended = NULL;
    // The allocations of periods kCountFrom to kCountFrom + kCountedPeriods.
    uint64_t countedBefore = 0;
    std::atomic<int64_t> allocations{-1};
    HANDLE counted = NULL;
};

LoopHost& Host() {
    static LoopHost host;
    return host;
}

void Work(long microseconds) {
    if (microseconds == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void Period(LONG, ASIOBool) {
    LoopHost& host = Host();
    if (host.inSwitch.fetch_add(1) > 0) host.overlapping++;
    const long period = ++host.switches;
    long wanted = host.wanted;
    if (wanted != 0 && period >= wanted && host.wanted.compare_exchange_strong(wanted, 0)) SetEvent(host.reached);
    Work(host.workMicroseconds);
    if (host.outputReady) host.driver->outputReady();
    if (period == kCountFrom) {
        allocationcount::CountThisThread();
        host.countedBefore = allocationcount::Counted();
    } else if (period == kCountFrom + kCountedPeriods) {
        host.allocations = (int64_t)(allocationcount::Counted() - host.countedBefore);
        SetEvent(host.counted);
    }
    host.inSwitch--;
}

ASIOTime* PeriodWithTimeInfo(ASIOTime* time, LONG index, ASIOBool direct) {
    Period(index, direct);
    return time;
}

void RateChanged(ASIOSampleRate) {}

LONG Message(LONG selector, LONG value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioSupportsTimeInfo;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return Host().timeInfo ? 1 : 0;
    case kAsioResetRequest:
        Host().resets++;
        if (Host().ended != NULL) SetEvent(Host().ended);
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks loopCallbacks = {Period, RateChanged, Message, PeriodWithTimeInfo};

class InstantUnitsTest : public AsioHostTest {
protected:
    // The machine with `units` units whose kernel the stand-in replaces, and
    // the driver initialised on them.
    void StartOnInstantUnits(unsigned units) {
        qtr5test::UnitOptions options;
        options.units = units;
        ASSERT_NO_FATAL_FAILURE(StartMachine(options));
        std::vector<std::u16string> paths;
        for (unsigned unit = 0; unit < units; unit++) paths.push_back(machine->AsioPath(unit));
        instantunits::Plug(paths);
        this->units = units;
        ASSERT_NO_FATAL_FAILURE(InitDriver());
    }
    void InitDriver() {
        Host().driver = asio;
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASSERT_EQ(instantunits::OpenUnits(), units);
        ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
        all = Channels(inputs, outputs);
    }
    void TearDown() override {
        AsioHostTest::TearDown();
        instantunits::UnplugAll();
        Host().driver = nullptr;
    }
    ASIOError CreateAll() {
        LONG minimum = 0, maximum = 0, size = 0, granularity = 0;
        asio->getBufferSize(&minimum, &maximum, &size, &granularity);
        return asio->createBuffers(all.data(), (LONG)all.size(), size, &loopCallbacks);
    }
    // Streams until the allocation count of the settled periods is in.
    void StreamThroughTheCountedPeriods() {
        LoopHost& host = Host();
        host.switches = 0;
        host.allocations = -1;
        host.counted = CreateEventW(NULL, TRUE, FALSE, NULL);
        ASSERT_EQ(asio->start(), ASE_OK);
        EXPECT_EQ(WaitForSingleObject(host.counted, kLongWait), WAIT_OBJECT_0);
        EXPECT_EQ(asio->stop(), ASE_OK);
        CloseHandle(host.counted);
        host.counted = NULL;
    }

    unsigned units = 1;
    LONG inputs = 0, outputs = 0;
    std::vector<ASIOBufferInfo> all;
};

// Every way a host is called back, with every channel of every unit.
struct LoopMode {
    const char* name;
    bool timeInfo, outputReady;
};
const LoopMode kModes[] = {
    {"bufferSwitch", false, false},
    {"bufferSwitchTimeInfo", true, false},
    {"outputReady", true, true},
};

class PeriodAllocationTest : public InstantUnitsTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PeriodAllocationTest, SettledPeriodsAllocateNothing) {
    ASSERT_NO_FATAL_FAILURE(StartOnInstantUnits(GetParam()));
    for (const LoopMode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        Host().timeInfo = mode.timeInfo;
        Host().outputReady = mode.outputReady;
        const uint64_t readsBefore = instantunits::Reads();
        ASSERT_EQ(CreateAll(), ASE_OK);
        StreamThroughTheCountedPeriods();
        EXPECT_EQ(Host().allocations, 0);
        // The periods ran on the stand-in, every unit read each period.
        EXPECT_GE(instantunits::Reads() - readsBefore, (uint64_t)(kCountFrom + kCountedPeriods) * GetParam());
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, PeriodAllocationTest, ::testing::Values(1u, 3u));

// Two host threads (or a host thread and the machine's suspend and resume)
// call the life-cycle methods against each other while the loop runs flat
// out. Only the first creates the buffers, so between a disposeBuffers that
// succeeded and its next createBuffers no loop may touch the units; no two
// switches may overlap; every answer is one the method may give.
class LifeCycleRaceTest : public InstantUnitsTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartOnInstantUnits(2));
        Host().timeInfo = false;
        Host().outputReady = false;
        Host().workMicroseconds = 20;
        Host().overlapping = 0;
        Host().resets = 0;
        Host().reached = CreateEventW(NULL, FALSE, FALSE, NULL);
        Host().ended = CreateEventW(NULL, FALSE, FALSE, NULL);
    }
    void TearDown() override {
        CloseHandle(Host().reached);
        CloseHandle(Host().ended);
        Host().reached = Host().ended = NULL;
        InstantUnitsTest::TearDown();
    }

    static uint64_t UnitIo() { return instantunits::Reads() + instantunits::Writes(); }

    // The units' I/O count when a disposeBuffers succeeded, kept while no
    // createBuffers has succeeded since (the buffers' generation is the same).
    struct DisposeMark {
        uint64_t generation = 0;
        uint64_t io = 0;
        bool valid = false;
    };
    ASIOError Dispose() {
        const uint64_t before = Generation();
        const ASIOError result = asio->disposeBuffers();
        EXPECT_TRUE(result == ASE_OK || result == ASE_NotPresent) << result;
        std::lock_guard<std::mutex> guard(markLock);
        if (result == ASE_OK && before == generation) mark = DisposeMark{before, UnitIo(), true};
        return result;
    }
    uint64_t Generation() {
        std::lock_guard<std::mutex> guard(markLock);
        return generation;
    }
    // Before each createBuffers: whether a loop touched the units since the
    // last disposeBuffers.
    void CheckSinceDispose() {
        std::lock_guard<std::mutex> guard(markLock);
        if (mark.valid && mark.generation == generation && UnitIo() != mark.io) ioAfterDispose++;
        mark.valid = false;
    }
    ASIOError Create() {
        const ASIOError created = CreateAll();
        EXPECT_TRUE(created == ASE_OK || created == ASE_InvalidMode) << created;
        std::lock_guard<std::mutex> guard(markLock);
        if (created == ASE_OK) generation++;
        return created;
    }
    static void ExpectOkOrNotPresent(ASIOError result) {
        EXPECT_TRUE(result == ASE_OK || result == ASE_NotPresent) << result;
    }

    // The creating host: create, start, stop, dispose, `cycles` times. A
    // reset request ends the run, or (recreate) is answered as hosts do, by a
    // new driver object.
    void CreatingHost(int cycles, bool recreate) {
        CoInitialize(NULL);  // for the new objects
        for (int cycle = 0; cycle < cycles; cycle++) {
            if (Host().resets != 0) {
                if (!recreate) break;
                Recreate();
            }
            CheckSinceDispose();
            Create();
            const ASIOError started = asio->start();
            ExpectOkOrNotPresent(started);
            if (started == ASE_OK) AwaitPeriodsOrEnd();
            ExpectOkOrNotPresent(asio->stop());
            Dispose();
        }
        CoUninitialize();
        done = true;
    }
    // A few periods, unless another caller stopped the loop or the driver
    // asked for a reset first.
    void AwaitPeriodsOrEnd() {
        Host().wanted = Host().switches + 3;
        const HANDLE events[2] = {Host().reached, Host().ended};
        EXPECT_LT(WaitForMultipleObjects(2, events, FALSE, kLongWait), WAIT_OBJECT_0 + 2);
        Host().wanted = 0;
    }
    // A released driver has ended its loop as well.
    void Recreate() {
        ReleaseDriver();
        {
            std::lock_guard<std::mutex> guard(markLock);
            mark = DisposeMark{generation, UnitIo(), true};
        }
        Host().resets = 0;
        asio = CreateDriver();
        ASSERT_NE(asio, nullptr);
        Host().driver = asio;
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        recreated++;
    }
    // The second host thread: stop, dispose and start in turn.
    void OtherHost() {
        while (!done) {
            const ASIOError stopped = asio->stop();
            ExpectOkOrNotPresent(stopped);
            if (stopped == ASE_OK) SetEvent(Host().ended);
            Dispose();
            ExpectOkOrNotPresent(asio->start());
        }
    }
    // Suspend and resume back to back: the units may not be back in D0 by
    // the next suspend, so the creating host waits for a cycle's end instead
    // of periods that only a quieter machine would bring.
    void MachinePower() {
        while (!done) {
            EXPECT_TRUE(simum::SuspendMachine());
            EXPECT_TRUE(simum::ResumeMachine());
            SetEvent(Host().ended);
        }
    }

    // Runs the creating host beside `other`; fails (and ends the test
    // program, whose driver is then stuck) when they do not end.
    template <class Other>
    void Race(int cycles, bool recreate, Other other) {
        done = false;
        std::thread creating([this, cycles, recreate] { CreatingHost(cycles, recreate); });
        std::thread racing(other);
        HANDLE joined = CreateEventW(NULL, TRUE, FALSE, NULL);
        std::thread watchdog([&] {
            if (WaitForSingleObject(joined, kLongWait * 3) == WAIT_OBJECT_0) return;
            fprintf(stderr, "life-cycle calls deadlocked\n");
            std::abort();
        });
        creating.join();
        racing.join();
        SetEvent(joined);
        watchdog.join();
        CloseHandle(joined);
    }

    // After the race: whatever state it left stopped and disposed, the
    // kernel's uses of the units released, and the driver (or, after power
    // changes, whose resume retries may still be due, a new one) streams again.
    void ExpectUsableAfterwards(bool fresh) {
        EXPECT_EQ(ioAfterDispose, 0) << "a period loop ran on after disposeBuffers";
        EXPECT_EQ(Host().overlapping, 0) << "two buffer switches at once";
        if (fresh) {
            EXPECT_TRUE(qtr5test::Eventually([&] { return UnitsPowered(); }));
            ReleaseDriver();
        } else {
            ExpectOkOrNotPresent(asio->stop());
            ExpectOkOrNotPresent(asio->disposeBuffers());
        }
        EXPECT_TRUE(qtr5test::Eventually([&] { return machine->StreamUses() == 0; }));
        if (fresh) {
            asio = CreateDriver();
            ASSERT_NE(asio, nullptr);
            ASSERT_NO_FATAL_FAILURE(InitDriver());
        }
        Host().workMicroseconds = 0;
        ASSERT_EQ(CreateAll(), ASE_OK);
        StreamThroughTheCountedPeriods();
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_TRUE(qtr5test::Eventually([&] { return machine->StreamUses() == 0; }));
    }

    bool UnitsPowered() {
        bool all = true;
        for (unsigned unit = 0; unit < units; unit++) {
            HANDLE file = CreateFileW(machine->AsioPath(unit).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      NULL, OPEN_EXISTING, 0, NULL);
            BOOL powered = FALSE;
            all = all && file != INVALID_HANDLE_VALUE && GetDevicePowerState(file, &powered) && powered;
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
        return all;
    }

    std::atomic<bool> done{false};
    std::atomic<long> recreated{0};
    std::mutex markLock;
    uint64_t generation = 0;
    DisposeMark mark;
    std::atomic<long> ioAfterDispose{0};
};

TEST_F(LifeCycleRaceTest, TwoHostThreads) {
    Race(100, false, [this] { OtherHost(); });
    EXPECT_EQ(Host().resets, 0);
    ExpectUsableAfterwards(false);
}

// The resume restarts what the suspend stopped, unless the host has moved
// the state on meanwhile: the driver then asks for a reset, answered with a
// new object.
TEST_F(LifeCycleRaceTest, HostThreadAndMachinePower) {
    Race(40, true, [this] { MachinePower(); });
    std::printf("%ld driver objects made anew after reset requests\n", recreated.load());
    ExpectUsableAfterwards(true);
}

}  // namespace
}  // namespace asiotest
