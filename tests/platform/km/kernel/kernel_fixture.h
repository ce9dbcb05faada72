// A booted machine for each test, and waits with time-outs generous enough for
// a slow or loaded machine.
#pragma once

#include <gtest/gtest.h>
#include <simkm/machine.h>
#include <wdm.h>

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        simkm::Boot(Config());
    }
    void TearDown() override { simkm::Shutdown(); }
    virtual simkm::MachineConfig Config() { return {}; }
};

// 100 ns units: negative is relative.
inline LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// Waits up to 30 s; answers the wait's status.
inline NTSTATUS WaitLong(PVOID object) {
    LARGE_INTEGER timeout = RelativeMs(30000);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

inline NTSTATUS Poll(PVOID object) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

// Runs fn on a fresh system thread and waits for it.
template <typename F>
void OnSystemThread(F fn) {
    simkm::RunOnSystemThread([](PVOID c) { (*static_cast<F*>(c))(); }, &fn);
}
