// Classic trace providers: the control routine hears of the session that
// enables the provider's control GUID, with its level and flags.
#include <windows.h>
#include <evntrace.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// {5C0E7A41-2B9D-4E6F-9A13-7D4B8C2F0E65}
const GUID kControl = {0x5C0E7A41, 0x2B9D, 0x4E6F, {0x9A, 0x13, 0x7D, 0x4B, 0x8C, 0x2F, 0x0E, 0x65}};

// The zeros are also the expected values for the cases in which no session enables the provider
// and Control records nothing.
struct Heard {
    int enables = 0;
    UCHAR level = 0;
    ULONG flags = 0;
};

// The context is the pointer given at registration. Level and flags are not in the arguments: the
// logger handle is taken from the buffer first, and both are asked of that handle.
ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
    auto* heard = static_cast<Heard*>(context);
    if (code == WMI_ENABLE_EVENTS) {
        TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        ++heard->enables;
        heard->level = GetTraceEnableLevel(logger);
        heard->flags = GetTraceEnableFlags(logger);
    }
    return ERROR_SUCCESS;
}

TEST(TraceProviderTest, ControlRoutineHearsTheSessionThatNamesItsGuid) {
    // A setting is a GUID or "*", then a level, then optional flags. Without flags all 32 bits are
    // set, as "*:5" shows. The third GUID differs from kControl only in its last digit, so it must
    // not match.
    const struct {
        const char* setting;  // NULL: none
        int enables;
        UCHAR level;
        ULONG flags;
    } cases[] = {
        {"{5C0E7A41-2B9D-4E6F-9A13-7D4B8C2F0E65}:4:3", 1, 4, 3},
        {"*:5", 1, 5, 0xFFFFFFFF},
        {"{5C0E7A41-2B9D-4E6F-9A13-7D4B8C2F0E66}:4", 0, 0, 0},
        {NULL, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(none)");
        if (c.setting)
            setenv("QTR5_TRACE", c.setting, 1);
        else
            unsetenv("QTR5_TRACE");
        Heard heard;
        TRACE_GUID_REGISTRATION guids[] = {{&kControl, NULL}};
        TRACEHANDLE registration = 0;
        // The environment is set before this call, and the results are checked right after it
        // without waiting, so the control routine has to run during registration.
        ASSERT_EQ(RegisterTraceGuidsA(Control, &heard, &kControl, 1, guids, NULL, NULL, &registration),
                  static_cast<ULONG>(ERROR_SUCCESS));
        EXPECT_NE(guids[0].RegHandle, nullptr);
        EXPECT_EQ(heard.enables, c.enables);
        EXPECT_EQ(heard.level, c.level);
        EXPECT_EQ(heard.flags, c.flags);
        EXPECT_EQ(UnregisterTraceGuids(registration), static_cast<ULONG>(ERROR_SUCCESS));
        // A registration can be ended only once, and afterwards its handle reports level 0.
        EXPECT_EQ(UnregisterTraceGuids(registration), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetTraceEnableLevel(registration), 0);
    }
    // The environment belongs to the whole process, so it is cleared for the tests that follow.
    unsetenv("QTR5_TRACE");
    TRACEHANDLE registration = 0;
    EXPECT_EQ(RegisterTraceGuidsA(NULL, NULL, &kControl, 0, NULL, NULL, NULL, &registration),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

}  // namespace
