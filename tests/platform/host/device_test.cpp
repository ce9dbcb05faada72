// Device I/O through the host against the echo test driver: SetupAPI, opening
// interface paths, synchronous and overlapped requests, completion routines,
// cancellation, shared memory and the end of a process with a pending read.
#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "echodriver.h"
#include "hosttest.h"
#include "rawclient.h"

namespace {

// Upper bound in milliseconds for waits that should succeed, so that a lost completion fails the
// test instead of hanging it.
constexpr DWORD kLong = 30000;
const GUID kEcho = ECHO_INTERFACE_GUID_INIT;

qtr5host::HostConfig EchoHost() {
    qtr5host::HostConfig c;
    c.drivers.push_back({"qtr5echo", echo::DriverEntry});
    return c;
}

class DeviceTest : public ::testing::Test {
protected:
    // gtest constructs a new fixture for each test, so the host is created before the test body
    // and destroyed after it. The tests that count closes from zero depend on this.
    qtr5test::TestHost host{EchoHost()};

public:
    static std::u16string EchoPathOf() {
        HDEVINFO set = SetupDiGetClassDevsW(&kEcho, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
        std::u16string path;
        if (SetupDiEnumDeviceInterfaces(set, NULL, &kEcho, 0, &data)) {
            std::vector<BYTE> buffer(1024);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 1024, NULL, NULL)) path = detail->DevicePath;
        }
        SetupDiDestroyDeviceInfoList(set);
        return path;
    }

protected:
    std::u16string EchoPath() { return EchoPathOf(); }

    // Overlapped, with each read taking the data, so that the next one pends.
    HANDLE OpenConsuming() {
        HANDLE h = Open(FILE_FLAG_OVERLAPPED);
        ULONG consume = 1;
        DWORD done = 0;
        if (h != INVALID_HANDLE_VALUE &&
            !DeviceIoControl(h, echo::kIoctlConsumeOnRead, &consume, sizeof consume, NULL, 0, &done, NULL) &&
            !(GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(h, kLong) == WAIT_OBJECT_0)) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        return h;
    }

    // With flags 0 the handle is synchronous and a request finishes before its call returns;
    // requests meant to stay pending need FILE_FLAG_OVERLAPPED. Sharing both ways lets a test hold
    // two handles at once.
    HANDLE Open(DWORD flags = 0, const std::u16string& suffix = u"") {
        return CreateFileW((EchoPath() + suffix).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, flags, NULL);
    }
};

TEST_F(DeviceTest, SetupApiListsTheInterfaceWithItsDevice) {
    HDEVINFO set = SetupDiGetClassDevsW(&kEcho, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &kEcho, 0, &data));
    EXPECT_TRUE(data.Flags & SPINT_ACTIVE);
    DWORD required = 0;
    // A size query: with no buffer the call fails on purpose but stores the needed byte count,
    // which sizes the buffer below.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, NULL, 0, &required, NULL));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // Filled in by the same call as the path. The instance id and property queries below need it
    // to name the device.
    SP_DEVINFO_DATA device = {sizeof device, {}, 0, 0};
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, NULL, &device));
    // The path is the instance id with its backslashes turned into #, then the interface GUID,
    // then the reference string after the last backslash.
    EXPECT_EQ(std::u16string(detail->DevicePath),
              u"\\\\?\\ROOT#QTR5ECHO#0000#{5b3c1e9a-4f21-4c7d-9a63-2e8d0f6b7a11}\\echo");
    WCHAR id[201];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 201, NULL));
    EXPECT_EQ(std::u16string(id), echo::kInstanceId);
    DWORD type = 0;
    BYTE ids[256];
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids, sizeof ids, &required));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The size is in bytes, so half of it is the number of UTF-16 units. Expected are 13 + 1 for
    // the first id, 8 + 1 for the second and 1 closing null, 24 in all. The length is given
    // explicitly because the embedded nulls would otherwise end the literal early.
    std::u16string multi(reinterpret_cast<WCHAR*>(ids), required / 2);
    EXPECT_EQ(multi, std::u16string(u"ROOT\\QTR5ECHO\0QTR5ECHO\0\0", 24));
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, &type, NULL, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The size counts the terminating null and is in bytes, hence the + 1 and the * 2.
    EXPECT_EQ(required, (wcslen(echo::kDescription) + 1) * 2);
    // Index 1 is past the single interface, which is how an enumeration loop learns that it has
    // reached the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &kEcho, 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceTest, DevicePropertiesAndTheHardwareKeyReachUserMode) {
    HDEVINFO set = SetupDiGetClassDevsW(&kEcho, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &kEcho, 0, &data));
    std::vector<BYTE> buffer(1024);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device = {sizeof device, {}, 0, 0};
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 1024, NULL, &device));
    const DEVPROPKEY key = {ECHO_PROPERTY_FMTID_INIT, echo::kPropertyId};
    DEVPROPTYPE type = 0;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &device, &key, &type, NULL, 0, &required, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 4u);
    ULONG value = 0;
    ASSERT_TRUE(SetupDiGetDevicePropertyW(set, &device, &key, &type, reinterpret_cast<PBYTE>(&value), 4, NULL, 0));
    EXPECT_EQ(type, static_cast<DEVPROPTYPE>(DEVPROP_TYPE_UINT32));
    EXPECT_EQ(value, echo::kPropertyValue);
    const DEVPROPKEY missing = {ECHO_PROPERTY_FMTID_INIT, 99};
    EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &device, &missing, &type, NULL, 0, &required, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    SetupDiDestroyDeviceInfoList(set);
    HKEY hardware;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\QTR5ECHO\\0000\\Device Parameters",
                      0, KEY_READ, &hardware),
        ERROR_SUCCESS);
    DWORD rate = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(hardware, u"PublicSampleRate", NULL, NULL, reinterpret_cast<BYTE*>(&rate), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(rate, echo::kPublicSampleRate);
    RegCloseKey(hardware);
}

TEST_F(DeviceTest, DisabledInterfaceIsNeitherListedNorOpened) {
    // Taken while the interface is still enabled, since EchoPath finds nothing afterwards and the
    // open below needs the old path.
    std::u16string path = EchoPath();
    ASSERT_EQ(echo::SetInterfaceEnabled(false), 0);
    HDEVINFO present = SetupDiGetClassDevsW(&kEcho, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(present, NULL, &kEcho, 0, &data));
    SetupDiDestroyDeviceInfoList(present);
    // Without DIGCF_PRESENT the disabled interface is still listed, and the missing SPINT_ACTIVE
    // flag is what tells it apart.
    HDEVINFO all = SetupDiGetClassDevsW(&kEcho, NULL, NULL, DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(all, NULL, &kEcho, 0, &data));
    EXPECT_FALSE(data.Flags & SPINT_ACTIVE);
    SetupDiDestroyDeviceInfoList(all);
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(echo::SetInterfaceEnabled(true), 0);
    // Open looks the path up again, so this checks both the listing and the opening after the
    // interface is enabled.
    HANDLE h = Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(DeviceTest, OpenRoutesTheRestOfThePathAsTheFileName) {
    std::u16string path = EchoPath();
    for (auto& c : path) c = towupper(c);  // paths compare without regard to case
    // The interface's own path names its reference string ...
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The driver sees the name as the caller spelled it, in upper case here, although matching the
    // device ignored case.
    EXPECT_EQ(echo::Snapshot().lastFileName, u"\\ECHO");
    EXPECT_TRUE(CloseHandle(h));
    // The driver's counters are read only after it has reported the close, so the test does not
    // rely on CloseHandle returning after the driver has finished.
    EXPECT_TRUE(echo::WaitForCloses(1));
    EXPECT_EQ(echo::Snapshot().cleanups, 1u);
    // ... and the reference string swapped for another name reaches the same device with that name.
    std::u16string other = path.substr(0, path.rfind(u'\\')) + u"\\Asio\\Sub";
    h = CreateFileW(other.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(echo::Snapshot().lastFileName, u"\\Asio\\Sub");
    CloseHandle(h);
    EXPECT_EQ(CreateFileW(u"\\\\?\\ROOT#NOTHING#0000", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceTest, SynchronousControlCodesCopyAsTheirMethodSays) {
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Seven letters and the terminator make 8 bytes, so an echo of all 8 can be compared as a
    // string.
    char in[8] = "abcdefg", out[8] = {};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, echo::kIoctlEcho, in, 8, out, 8, &n, NULL));
    EXPECT_EQ(n, 8u);
    EXPECT_STREQ(out, "abcdefg");
    // A short output buffer: the driver's overflow warning is ERROR_MORE_DATA, with the part that fits.
    char shortOut[4] = {};
    EXPECT_FALSE(DeviceIoControl(h, echo::kIoctlEcho, in, 8, shortOut, 4, &n, NULL));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(memcmp(shortOut, "abcd", 4), 0);
    // Cleared so that the text left by the first request cannot satisfy the next comparison.
    memset(out, 0, sizeof out);
    EXPECT_TRUE(DeviceIoControl(h, echo::kIoctlNeither, in, 8, out, 8, &n, NULL));
    EXPECT_STREQ(out, "abcdefg");
    // A code the driver does not handle: its refusal must come back as a Win32 error.
    EXPECT_FALSE(DeviceIoControl(h, 0x00222FF0, NULL, 0, NULL, 0, &n, NULL));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(h);
}

TEST_F(DeviceTest, OverlappedReadPendsUntilAWriteCompletesIt) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    // Starts out signalled, so the timeout further down can only mean that ReadFile reset it.
    ov.hEvent = CreateEventW(NULL, TRUE, TRUE, NULL);  // reset by the issue
    char buffer[16] = {};
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, NULL, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    OVERLAPPED wov = {};
    wov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    BOOL wrote = WriteFile(h, "hello", 5, NULL, &wov);
    // An overlapped write may finish at once or report pending. Both are accepted, and
    // GetOverlappedResult then waits for the end in either case.
    EXPECT_TRUE(wrote || GetLastError() == ERROR_IO_PENDING);
    EXPECT_TRUE(GetOverlappedResult(h, &wov, &n, TRUE));
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    // The read asked for 16 bytes but ends with the 5 that were written; a read does not wait for
    // its buffer to fill.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(memcmp(buffer, "hello", 5), 0);
    CloseHandle(wov.hEvent);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

// Once a wait has seen a completed request's event, the request's result is
// there: status, length and data, without waiting again. Each kind of wait,
// many times over, as the completion races the wait.
TEST_F(DeviceTest, AWaitThatSeesTheEventSeesTheResult) {
    HANDLE h = OpenConsuming();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE other = CreateEventW(NULL, TRUE, FALSE, NULL);
    for (int round = 0; round < 300; ++round) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        char buffer[16] = {};
        ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, NULL, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, "hello", 5, &n, NULL));
        HANDLE both[2] = {other, ov.hEvent};
        switch (round % 3) {
        case 0:
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
            break;
        case 1:
            ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, kLong), WAIT_OBJECT_0 + 1);
            break;
        default:
            ASSERT_EQ(WaitForSingleObjectEx(ov.hEvent, kLong, TRUE), WAIT_OBJECT_0);
            break;
        }
        n = 0;
        ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE)) << "round " << round << ", error " << GetLastError();
        ASSERT_EQ(n, 5u);
        ASSERT_EQ(memcmp(buffer, "hello", 5), 0);
        CloseHandle(ov.hEvent);
    }
    CloseHandle(other);
    CloseHandle(h);
}

// A wait for this process's own pending read takes the completion that the
// host pushes, with no request of its own: each round of a read completed by
// another thread's write costs the host the read and the write alone.
TEST_F(DeviceTest, WaitForAnOwnPendingReadAsksTheHostNothing) {
    HANDLE h = OpenConsuming();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    constexpr uint64_t kRounds = 50;
    const qtr5host::Host::Traffic before = qtr5host::Host::TrafficCounts();
    for (uint64_t round = 0; round < kRounds; ++round) {
        char buffer[16] = {};
        ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, NULL, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::thread writer([h] {
            DWORD n = 0;
            WriteFile(h, "hello", 5, &n, NULL);
        });
        DWORD n = 0;
        const BOOL read = GetOverlappedResult(h, &ov, &n, TRUE);
        writer.join();
        ASSERT_TRUE(read) << "round " << round << ", error " << GetLastError();
        ASSERT_EQ(n, 5u);
        ASSERT_EQ(memcmp(buffer, "hello", 5), 0);
    }
    const qtr5host::Host::Traffic after = qtr5host::Host::TrafficCounts();
    EXPECT_EQ(after.requests - before.requests, 2 * kRounds);
    EXPECT_EQ(after.pushes - before.pushes, kRounds);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(DeviceTest, EventReusedForAPendingRequestIsResetAgain) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    char in[4] = "abc", out[4];
    DWORD n = 0;
    // The first request finishes at once and sets the event ...
    BOOL done = DeviceIoControl(h, echo::kIoctlEcho, in, 4, out, 4, NULL, &ov);
    EXPECT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    // ... and the next one on the same event, which pends, leaves it reset.
    EXPECT_FALSE(DeviceIoControl(h, echo::kIoctlPend, NULL, 0, NULL, 0, NULL, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
    // Ends the pending request, which must also set the event. Until then ov and its event are
    // still in use and may not be released.
    CancelIo(h);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

// CancelIo ends the calling thread's requests on the file; those another
// thread issued go on until CancelIoEx, which takes every thread's.
TEST_F(DeviceTest, CancelIoEndsTheCallingThreadsPendingRequestsAsAborted) {
    struct Other {
        HANDLE file;
        OVERLAPPED ov;
        HANDLE issued, finish;
        BOOL pended;
    } other{Open(FILE_FLAG_OVERLAPPED),
            {},
            CreateEventW(NULL, TRUE, FALSE, NULL),
            CreateEventW(NULL, TRUE, FALSE, NULL),
            FALSE};
    HANDLE h = other.file;
    other.ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    auto issue = [](LPVOID p) -> DWORD {
        auto* o = static_cast<Other*>(p);
        o->pended = !DeviceIoControl(o->file, echo::kIoctlPend, NULL, 0, NULL, 0, NULL, &o->ov) &&
                    GetLastError() == ERROR_IO_PENDING;
        SetEvent(o->issued);
        // Alive until the test is done: a thread's end would take its requests.
        WaitForSingleObject(o->finish, kLong);
        return 0;
    };
    HANDLE t = CreateThread(NULL, 0, issue, &other, 0, NULL);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(other.issued, kLong), WAIT_OBJECT_0);
    ASSERT_TRUE(other.pended);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    EXPECT_FALSE(DeviceIoControl(h, echo::kIoctlPend, NULL, 0, NULL, 0, NULL, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_TRUE(CancelIo(h));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(GetOverlappedResult(h, &other.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_TRUE(CancelIo(h));  // nothing of this thread's is left
    EXPECT_TRUE(CancelIoEx(h, NULL));
    EXPECT_FALSE(GetOverlappedResult(h, &other.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    SetEvent(other.finish);
    EXPECT_EQ(WaitForSingleObject(t, kLong), WAIT_OBJECT_0);
    EXPECT_FALSE(CancelIo(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE x : {t, ov.hEvent, other.ov.hEvent, other.issued, other.finish, h}) CloseHandle(x);
}

// error starts at 99 so that a later 0 proves the routine stored a success.
struct RoutineRecord {
    DWORD error = 99, bytes = 0, calls = 0;
};

// The routine gets no context argument, so the caller puts the address of its record in
// ov->Pointer. The record and the OVERLAPPED must both live until the routine has run.
VOID WINAPI Done(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    auto* r = static_cast<RoutineRecord*>(ov->Pointer);
    r->error = error;
    r->bytes = bytes;
    ++r->calls;
}

TEST_F(DeviceTest, CompletionRoutinesRunInAlertableWaits) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    RoutineRecord readRecord, writeRecord;
    OVERLAPPED rov = {}, wov = {};
    rov.Pointer = &readRecord;
    wov.Pointer = &writeRecord;
    char buffer[8] = {};
    ASSERT_TRUE(ReadFileEx(h, buffer, sizeof buffer, &rov, Done));
    // The write supplies the data for the pending read, so both routines become due. The loop
    // below accepts them in one alertable sleep or in two, and fails if a sleep times out.
    ASSERT_TRUE(WriteFileEx(h, "ping", 4, &wov, Done));
    EXPECT_EQ(readRecord.calls + writeRecord.calls, 0u);  // nothing runs outside an alertable wait
    while (readRecord.calls == 0 || writeRecord.calls == 0) ASSERT_EQ(SleepEx(kLong, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(readRecord.error, 0u);
    EXPECT_EQ(readRecord.bytes, 4u);
    EXPECT_EQ(writeRecord.bytes, 4u);
    EXPECT_EQ(memcmp(buffer, "ping", 4), 0);
    CloseHandle(h);
}

// The streaming loop's wait: reads pending on events, a write's completion
// routine. The routine runs only in an alertable wait, which then answers
// WAIT_IO_COMPLETION; the wait for all the events goes on after it.
TEST_F(DeviceTest, AlertableWaitForAllRunsCompletionRoutinesOnTheWay) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED reads[2] = {};
    HANDLE events[2];
    char buffers[2][8] = {};
    for (int i = 0; i < 2; ++i) {
        events[i] = reads[i].hEvent = CreateEventW(NULL, TRUE, TRUE, NULL);
        EXPECT_FALSE(ReadFile(h, buffers[i], sizeof buffers[i], NULL, &reads[i]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    RoutineRecord writes[2];
    OVERLAPPED wov[2] = {};
    for (int i = 0; i < 2; ++i) {
        wov[i].Pointer = &writes[i];
        ASSERT_TRUE(WriteFileEx(h, "data", 4, &wov[i], Done));
    }
    EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, kLong), WAIT_OBJECT_0);  // not alertable
    EXPECT_EQ(writes[0].calls + writes[1].calls, 0u);
    int completions = 0;
    DWORD result;
    while ((result = WaitForMultipleObjectsEx(2, events, TRUE, kLong, TRUE)) == WAIT_IO_COMPLETION) ++completions;
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_GE(completions, 1);
    EXPECT_EQ(writes[0].calls, 1u);
    EXPECT_EQ(writes[1].calls, 1u);
    for (HANDLE e : events) CloseHandle(e);
    CloseHandle(h);
}

TEST_F(DeviceTest, OutDirectBufferStaysMappedWhileItsRequestPends) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    // volatile makes the compiler reload the value, which the driver changes without the test
    // storing to it. Fresh pages from VirtualAlloc are zero, so the count starts at 0.
    auto* counter = static_cast<volatile LONG*>(VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(counter, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    EXPECT_FALSE(DeviceIoControl(h, echo::kIoctlMapCounter, NULL, 0, (LPVOID)counter, 4, NULL, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // A second, synchronous handle: each tick has finished when its call returns, while the
    // mapping request stays pending on the first handle.
    HANDLE sync = Open();
    DWORD n;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(DeviceIoControl(sync, echo::kIoctlTick, NULL, 0, NULL, 0, &n, NULL));
    EXPECT_EQ(*counter, 3);  // written in place, with the request still pending
    // The request has to end before VirtualFree, because until then the driver can still write to
    // the page.
    CancelIo(h);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    CloseHandle(sync);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    VirtualFree((LPVOID)counter, 0, MEM_RELEASE);
}

TEST_F(DeviceTest, LargeTransfersWorkFromSharedAndOrdinaryMemory) {
    HANDLE h = Open();
    std::vector<BYTE> pattern(65536);
    // The values wrap at 256, so index 37 holds 259 - 256 = 3. Since 7 is odd the pattern repeats
    // only every 256 bytes, and data shifted by less than that is noticed.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<BYTE>(i * 7);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, pattern.data(), 65536, &n, NULL));
    auto* shared = static_cast<BYTE*>(VirtualAlloc(NULL, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::vector<BYTE> ordinary(65536);
    ASSERT_TRUE(ReadFile(h, shared, 65536, &n, NULL));
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(memcmp(shared, pattern.data(), 65536), 0);
    // The second read returns the same bytes as the first: unless told to consume, the driver
    // keeps what was written.
    ASSERT_TRUE(ReadFile(h, ordinary.data(), 65536, &n, NULL));
    EXPECT_EQ(ordinary, pattern);
    VirtualFree(shared, 0, MEM_RELEASE);
    CloseHandle(h);
}

// Opens the device, leaves a read pending, reports, and waits to be killed.
QTR5_CHILD_SCENARIO(PendingReader) {
    // Widens the path one character at a time, which is correct for ASCII only. The parent narrows
    // it in the same way.
    std::u16string path(arg.begin(), arg.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) return 3;
    // Static, so that the OVERLAPPED and buffer stay valid for as long as the read is pending.
    static OVERLAPPED ov = {};
    static char buffer[16];
    // A read that succeeds at once or fails in another way ends the child with its own exit code,
    // and the parent is never signalled.
    if (ReadFile(h, buffer, sizeof buffer, NULL, &ov) || GetLastError() != ERROR_IO_PENDING) return 4;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"qtr5-pending-reader");
    SetEvent(ready);
    Sleep(INFINITE);
    return 0;
}

TEST_F(DeviceTest, KilledProcessWithAPendingReadReachesCleanupAndClose) {
    // Has to exist before the child starts, because the child opens the event by name and does not
    // create it.
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, u"qtr5-pending-reader");
    std::u16string path = EchoPath();
    qtr5test::Child child("PendingReader", std::string(path.begin(), path.end()));
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    // The child is alive and still holds its handle, and EchoPath never opens the device, so no
    // close can have been counted yet.
    EXPECT_EQ(echo::Snapshot().closes, 0u);
    child.Kill();
    // 128 + 9 = 137, the usual exit status for a process ended by signal 9, SIGKILL.
    EXPECT_EQ(child.Wait(), 128 + 9);
    // The killed child never calls CloseHandle, so this close has to come from the host noticing
    // that the process is gone.
    ASSERT_TRUE(echo::WaitForCloses(1));
    echo::Counters c = echo::Snapshot();
    EXPECT_EQ(c.creates, 1u);
    EXPECT_EQ(c.cleanups, 1u);
    EXPECT_EQ(c.cancels, 1u);  // the pending read was cancelled before the cleanup
    CloseHandle(ready);
}

namespace wire = qtr5host::wire;

// A raw client's write of length bytes from a shared region.
wire::DeviceIo WriteFromRegion(uint64_t file, uint32_t region, uint64_t offset, uint32_t length) {
    wire::DeviceIo write{};
    write.handle = file;
    write.major = static_cast<uint32_t>(qtr5host::IoMajor::Write);
    write.input = {static_cast<uint32_t>(qtr5host::BufferKind::Region), region, offset, length};
    return write;
}

// Registers fd as a region of size bytes; answers the error and the region's id.
long RegisterRegion(int socket, int fd, uint64_t size, uint32_t* id) {
    wire::RegisterRegion::Reply reply{};
    long error = qtr5test::Call(socket, wire::RegisterRegion{0, size}, &reply, fd);
    *id = reply.regionId;
    return error;
}

// Opens the echo device on a raw client's connection.
long OpenEcho(int socket, uint64_t* file) {
    wire::Handle reply{};
    long error =
        qtr5test::Call(socket, wire::CreateFile{DeviceTest::EchoPathOf(), GENERIC_READ | GENERIC_WRITE, 0, 0}, &reply);
    *file = reply.handle;
    return error;
}

// Shared memory the host would touch past the end of its file is refused:
// a file shorter than announced, one that could still shrink, and a file that
// tries to shrink after registration (it cannot). Before, each made the
// host's device request die of SIGBUS.
TEST_F(DeviceTest, SharedMemoryIsNeverShorterThanItsRegion) {
    constexpr uint32_t kSize = 65536;
    qtr5test::RawProcess raw(host.host().SocketPath());
    ASSERT_TRUE(raw.connected());
    uint64_t file = 0;
    ASSERT_EQ(OpenEcho(raw.thread, &file), 0);

    struct Row {
        const char* name;
        unsigned flags;
        off_t fileSize;
    };
    for (const Row& row : {Row{"short", MFD_ALLOW_SEALING, 4096}, Row{"unsealable", 0, kSize}}) {
        SCOPED_TRACE(row.name);
        int fd = memfd_create("qtr5-test", MFD_CLOEXEC | row.flags);
        ASSERT_EQ(ftruncate(fd, row.fileSize), 0);
        uint32_t id = 0;
        EXPECT_EQ(RegisterRegion(raw.thread, fd, kSize, &id), static_cast<long>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(qtr5test::Call(raw.thread, WriteFromRegion(file, id ? id : 1, kSize - 4096, 4096)),
                  static_cast<long>(ERROR_INVALID_USER_BUFFER));
        close(fd);
    }

    int fd = memfd_create("qtr5-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    uint32_t id = 0;
    ASSERT_EQ(RegisterRegion(raw.thread, fd, kSize, &id), 0);
    EXPECT_NE(ftruncate(fd, 0), 0);
    wire::DeviceIo::Reply written{};
    ASSERT_EQ(qtr5test::Call(raw.thread, WriteFromRegion(file, id, 0, kSize), &written), 0);
    EXPECT_EQ(written.result.status, 0);
    EXPECT_EQ(written.result.information, kSize);
    close(fd);
}

// A posted transfer is never answered, so each way it can end must come as
// its push: refused on a handle that names nothing, and cancelled from
// another thread before the host has it (the cancel comes first here).
TEST_F(DeviceTest, PostedTransfersEndThroughTheirPushEvenRefusedOrCancelledEarly) {
    HANDLE stale = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(stale, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(stale));
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    char buffer[16];
    if (!ReadFile(stale, buffer, sizeof buffer, NULL, &ov) && GetLastError() == ERROR_IO_PENDING) {
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
    }
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(stale, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(ov.hEvent);

    qtr5test::RawProcess raw(host.host().SocketPath());
    ASSERT_TRUE(raw.connected());
    uint64_t file = 0;
    ASSERT_EQ(OpenEcho(raw.thread, &file), 0);
    constexpr uint64_t kRequest = 77;
    EXPECT_EQ(qtr5test::Call(raw.thread, wire::CancelIo{file, kRequest}), static_cast<long>(ERROR_NOT_FOUND));
    wire::PostDeviceIo read{};
    read.handle = file;
    read.major = static_cast<uint32_t>(qtr5host::IoMajor::Read);
    read.requestId = kRequest;
    read.output = {static_cast<uint32_t>(qtr5host::BufferKind::Inline), 0, 0, 16};
    qtr5host::Writer frame = qtr5host::RequestFrame(read);
    ASSERT_TRUE(qtr5host::SendFrame(raw.thread, frame.Frame()));
    // Nothing was written, so only the cancel can end the read.
    struct pollfd pushed = {raw.process, POLLIN, 0};
    ASSERT_EQ(poll(&pushed, 1, kLong), 1);
    std::vector<uint8_t> body;
    ASSERT_TRUE(qtr5host::RecvFrame(raw.process, &body));
    qtr5host::Reader in(body);
    EXPECT_EQ(in.U32(), static_cast<uint32_t>(qtr5host::Push::IoCompletion));
    wire::IoCompletion completion{};
    ASSERT_TRUE(qtr5host::DecodeAll(in, &completion));
    EXPECT_EQ(completion.requestId, kRequest);
    EXPECT_EQ(static_cast<uint32_t>(completion.result.status), 0xC0000120u);  // STATUS_CANCELLED
    EXPECT_EQ(completion.signalled, 1u);
}

// Leaves 64 reads pending on the device, each of a 64 KiB ordinary buffer of
// its own (the host holds a copy; the data comes back in the push), tells the
// event named arg, and waits to be killed.
QTR5_CHILD_SCENARIO(ManyPendingReads) {
    HANDLE h =
        CreateFileW(DeviceTest::EchoPathOf().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (h == INVALID_HANDLE_VALUE) return 3;
    static OVERLAPPED ov[64];
    static char buffer[64][65536];
    for (int i = 0; i < 64; ++i)
        if (ReadFile(h, buffer[i], sizeof buffer[i], NULL, &ov[i]) || GetLastError() != ERROR_IO_PENDING) return 4;
    std::u16string name(arg.begin(), arg.end());
    SetEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    Sleep(INFINITE);
    return 0;
}

// The records of a killed process's requests go with it, whenever their
// completions come.
TEST_F(DeviceTest, KilledProcessLeavesNoRecordsOfItsRequests) {
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, u"qtr5-many-pending-reads");
    qtr5test::Child child("ManyPendingReads", "qtr5-many-pending-reads");
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    EXPECT_EQ(qtr5host::Host::OverlappedRecords(), 64u);
    child.Kill();
    EXPECT_EQ(child.Wait(), 128 + 9);
    // The file closes once its last request has finished.
    ASSERT_TRUE(echo::WaitForCloses(1));
    EXPECT_EQ(echo::Snapshot().cancels, 64u);
    EXPECT_EQ(qtr5host::Host::OverlappedRecords(), 0u);
    CloseHandle(ready);
}

// Once its process connection has closed, a process has ended: its thread
// connections close too, and nothing they send is served.
TEST_F(DeviceTest, ThreadConnectionEndsWithItsProcess) {
    qtr5test::RawProcess raw(host.host().SocketPath());
    ASSERT_TRUE(raw.connected());
    raw.CloseProcessConnection();
    ASSERT_TRUE(qtr5test::Eventually([&] { return host.host().ProcessCount() == 0; }));
    uint64_t file = 0;
    EXPECT_EQ(OpenEcho(raw.thread, &file), -1);
    EXPECT_EQ(echo::Snapshot().creates, 0u);
}

// A process that stops reading its pushes costs only itself: the others'
// completions still come, and once its backlog is over the bound it is
// disconnected (and so ended).
TEST(StalledClient, CostsOnlyItself) {
    qtr5host::HostConfig config = EchoHost();
    config.pushBacklogBytes = 1u << 20;
    qtr5test::TestHost host(config);
    HANDLE ready = CreateEventW(NULL, TRUE, FALSE, u"qtr5-stalled-client");
    std::u16string path = DeviceTest::EchoPathOf();
    qtr5test::Child child("ManyPendingReads", "qtr5-stalled-client");
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ULONG consume = 1;  // each write's data goes to one read
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, echo::kIoctlConsumeOnRead, &consume, sizeof consume, NULL, 0, &n, NULL));
    // Our read waits behind its reads; the writes complete them in turn, then ours.
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    char mine[16];
    ASSERT_FALSE(ReadFile(h, mine, sizeof mine, NULL, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    static char data[65536];
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(WriteFile(h, data, sizeof data, &n, NULL));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0);
    kill(child.pid(), SIGCONT);
    for (HANDLE x : {ov.hEvent, h, process, ready}) CloseHandle(x);
}

}  // namespace
