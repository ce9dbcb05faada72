// Named pipes: message boundaries and ERROR_MORE_DATA, busy instances and
// waits for one, the first instance of a name, broken pipes when an end or
// its process goes, the disconnect and connect cycle, and overlapped requests.
#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosttest.h"

namespace {

// Exercises both ends of named pipes against a host that the fixture starts, mostly within the
// test process, with threads where one end has to block and a child process where an end has to
// die by a kill. The fixture gives every test one pipe name and closes the handles it kept, so the
// cases of a table can reuse the name only after closing the ends of the case before. Failures are
// checked through GetLastError right after the call, before another call can change it.
constexpr DWORD kLong = 30000;
constexpr DWORD kDuplex = PIPE_ACCESS_DUPLEX;
constexpr DWORD kMessages = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;

// The process id keeps test runs going on at the same time from meeting on one name.
std::u16string PipeName(const char* base) {
    std::string s = std::string("\\\\.\\pipe\\") + base + "-" + std::to_string(getpid());
    return std::u16string(s.begin(), s.end());
}

class NamedPipeTest : public ::testing::Test {
protected:
    ~NamedPipeTest() override {
        // Runs before the members are destroyed, so the host is still there when the handles are
        // closed.
        for (HANDLE handle : handles) CloseHandle(handle);
    }
    // Handles closed at the end of the test.
    HANDLE Keep(HANDLE handle) {
        // A failed open passes through unrecorded, so a test can wrap a call it expects to be
        // refused and still compare the result.
        if (handle != INVALID_HANDLE_VALUE) handles.push_back(handle);
        return handle;
    }
    // By default the name takes a single instance, so a second Server call fails until the first
    // handle is closed.
    HANDLE Server(DWORD openMode = kDuplex, DWORD pipeMode = kMessages, DWORD instances = 1) {
        return Keep(CreateNamedPipeW(name.c_str(), openMode, pipeMode, instances, 4096, 4096, 0, NULL));
    }
    HANDLE Client(DWORD flags = 0) {
        return Keep(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, flags, NULL));
    }
    void Close(HANDLE handle) {
        auto kept = std::find(handles.begin(), handles.end(), handle);
        ASSERT_NE(kept, handles.end());
        // Forgotten before it is closed, so the destructor does not close the same value again,
        // which by then may belong to another object.
        handles.erase(kept);
        CloseHandle(handle);
    }

    qtr5test::TestHost host;
    std::u16string name = PipeName("qtr5pipetest");
    std::vector<HANDLE> handles;
};

bool Write(HANDLE pipe, const std::string& data) {
    DWORD written = 0;
    // A write that took only part of the data counts as failed.
    return WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, NULL) && written == data.size();
}

// One read: its data and its error (0 when it succeeded).
using ReadResult = std::pair<std::string, DWORD>;
ReadResult Read(HANDLE pipe, DWORD capacity) {
    std::string data(capacity, '\0');
    DWORD read = 0;
    BOOL ok = ReadFile(pipe, data.data(), capacity, &read, NULL);
    // Saved at once, and the data is cut to what arrived even on failure: reading "defgh" with
    // capacity 3 gives "def" with ERROR_MORE_DATA.
    DWORD error = ok ? 0 : GetLastError();
    data.resize(read);
    return {data, error};
}

struct ReadCase {
    const char* name;
    DWORD pipeMode;  // of the server end, which reads
    DWORD capacity;
    std::vector<ReadResult> reads;
};

TEST_F(NamedPipeTest, MessagesKeepTheirBoundariesOnlyWhenReadAsMessages) {
    const ReadCase cases[] = {
        {"messages", kMessages, 8, {{"abc", 0}, {"defgh", 0}}},
        {"a message longer than the buffer", kMessages, 3, {{"abc", 0}, {"def", ERROR_MORE_DATA}, {"gh", 0}}},
        {"messages read as bytes", PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE, 8, {{"abcdefgh", 0}}},
        {"bytes", PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 5, {{"abcde", 0}, {"fgh", 0}}},
    };
    for (const ReadCase& c : cases) {
        HANDLE server = Server(kDuplex, c.pipeMode);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << c.name << ": " << GetLastError();
        HANDLE client = Client();
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << c.name << ": " << GetLastError();
        // Both writes are done before the first read, so a byte read can run across them: 8 bytes
        // take "abc" and "defgh" together, while 5 bytes take "abcde" and leave "fgh".
        ASSERT_TRUE(Write(client, "abc") && Write(client, "defgh")) << c.name;
        for (const auto& expected : c.reads) EXPECT_EQ(Read(server, c.capacity), expected) << c.name;
        Close(client);
        Close(server);
    }
    // Message reads need a message pipe.
    EXPECT_EQ(Server(kDuplex, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_NE(Server(kDuplex, PIPE_TYPE_BYTE), INVALID_HANDLE_VALUE);
    HANDLE client = Client();
    DWORD mode = PIPE_READMODE_MESSAGE;
    // A client cannot switch to message reads either when the pipe was made with the byte type.
    EXPECT_FALSE(SetNamedPipeHandleState(client, &mode, NULL, NULL));
}

TEST_F(NamedPipeTest, ACallGetsItsReplyAsOneMessageOrMoreData) {
    HANDLE server = Server();
    std::thread answer([&] {
        for (int call = 0; call < 2; ++call) {
            // The result is not checked, because the caller may already have opened the pipe, and
            // then the call reports failure although the two are connected.
            ConnectNamedPipe(server, NULL);
            auto request = Read(server, 64);
            Write(server, "reply to " + request.first);
            // A disconnect throws away what the client has not read, so the server must not reach
            // it before the caller has taken its reply. This read ends when the caller closes.
            Read(server, 64);  // until the caller closes its end
            DisconnectNamedPipe(server);
        }
    });
    char reply[64] = {};
    DWORD read = 0;
    EXPECT_TRUE(CallNamedPipeW(name.c_str(), const_cast<char*>("one"), 3, reply, sizeof reply, &read, kLong));
    EXPECT_EQ(std::string(reply, read), "reply to one");
    // The 12 characters of "reply to two" do not fit 5 bytes. The caller gets "reply", and the
    // rest is lost because the call closes its end before it returns.
    EXPECT_FALSE(CallNamedPipeW(name.c_str(), const_cast<char*>("two"), 3, reply, 5, &read, kLong));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(std::string(reply, read), "reply");
    answer.join();
}

TEST_F(NamedPipeTest, ABusyInstanceAnswersPipeBusyUntilItListensAgain) {
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Despite the long time-out this fails at once: the wait is for a free instance of an existing
    // name, not for the name to appear.
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), kLong));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Overlapped, so that the later connect stays pending instead of blocking this thread, which
    // still has to open the client.
    HANDLE server = Server(kDuplex | FILE_FLAG_OVERLAPPED);
    // A new instance takes a client even before the server calls ConnectNamedPipe.
    ASSERT_NE(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // A waiter is let through once the instance listens again.
    HANDLE waiting = Keep(CreateEventW(NULL, TRUE, FALSE, NULL));
    BOOL waited = FALSE;
    std::thread waiter([&] {
        // Set just before the wait, so the instance may listen again before or after the waiter
        // really waits; it must get through in both orders.
        SetEvent(waiting);
        waited = WaitNamedPipeW(name.c_str(), kLong);
    });
    ASSERT_EQ(WaitForSingleObject(waiting, kLong), WAIT_OBJECT_0);
    // The disconnect alone does not free the instance; it listens again only from the connect
    // below.
    ASSERT_TRUE(DisconnectNamedPipe(server));
    OVERLAPPED connect = {};
    connect.hEvent = Keep(CreateEventW(NULL, TRUE, FALSE, NULL));
    EXPECT_FALSE(ConnectNamedPipe(server, &connect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    waiter.join();
    EXPECT_TRUE(waited);
    ASSERT_NE(Client(), INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &connect, &bytes, TRUE)) << "the new client completes the connect";
}

struct SecondInstance {
    const char* name;
    DWORD openMode;
    DWORD pipeMode;
    DWORD instances;  // of both
    DWORD error;      // 0: made
};

TEST_F(NamedPipeTest, OnlyTheFirstInstanceMakesANameAndItsLimitHolds) {
    const SecondInstance cases[] = {
        {"another instance", kDuplex, kMessages, 2, 0},
        {"a first instance of a name that exists", kDuplex | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessages, 2,
         ERROR_ACCESS_DENIED},
        {"beyond the instance limit", kDuplex, kMessages, 1, ERROR_PIPE_BUSY},
        {"of another type", kDuplex, PIPE_TYPE_BYTE, 2, ERROR_ACCESS_DENIED},
    };
    for (const SecondInstance& c : cases) {
        HANDLE first = Server(kDuplex | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessages, c.instances);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.name << ": the name is free again";
        // Names the same limit as the first instance. With a limit of 1 the first has used it up,
        // hence ERROR_PIPE_BUSY; with 2 only the flag or the type can be the reason for a refusal.
        HANDLE second = Server(c.openMode, c.pipeMode, c.instances);
        if (c.error == 0) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.name << ": " << GetLastError();
            if (second != INVALID_HANDLE_VALUE) Close(second);
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE) << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
        // The name goes with its last instance. The next case depends on that, as its first
        // instance asks to be the one that makes the name.
        Close(first);
    }
    EXPECT_EQ(Keep(CreateNamedPipeW(u"\\\\.\\notapipe\\x", kDuplex, kMessages, 1, 0, 0, 0, NULL)),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

constexpr const char16_t* kChildReady = u"qtr5-pipe-test-child-ready";

// Opens the pipe of the name given (or makes it, "server <name>"), writes
// "last words", tells the test and waits to be killed.
QTR5_CHILD_SCENARIO(PipeEndThenHang) {
    bool server = arg.rfind("server ", 0) == 0;
    // Everything after the first space is the pipe name, for "server " and "client " alike.
    std::string path = arg.substr(arg.find(' ') + 1);
    std::u16string pipeName(path.begin(), path.end());
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kChildReady);
    HANDLE pipe = server ? CreateNamedPipeW(pipeName.c_str(), kDuplex, kMessages, 1, 4096, 4096, 0, NULL)
                         : CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (!ready || pipe == INVALID_HANDLE_VALUE) return 10;
    // A client may come between the create and the connect, as on Windows.
    if (server && !ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return 11;
    // The pipe's buffer takes this without a reader, so the event below says that the words are
    // already in the pipe.
    if (!Write(pipe, "last words")) return 12;
    SetEvent(ready);
    // Never returns, so this end of the pipe goes only when the process is killed.
    for (;;) pause();
}

struct EndGoes {
    const char* name;
    bool serverGoes;
    bool processKilled;  // else the end's handle is closed
};

TEST_F(NamedPipeTest, WhenOneEndGoesTheOtherReadsWhatWasLeftThenFindsThePipeBroken) {
    const EndGoes cases[] = {
        {"the client closes", false, false},
        {"the server closes", true, false},
        {"the client's process is killed", false, true},
        {"the server's process is killed", true, true},
    };
    for (const EndGoes& c : cases) {
        // Must exist before the child starts, since the child only opens it and gives up if it is
        // not there.
        HANDLE ready = CreateEventW(NULL, TRUE, FALSE, kChildReady);
        std::unique_ptr<qtr5test::Child> child;
        HANDLE staying = INVALID_HANDLE_VALUE;
        std::string path(name.begin(), name.end());
        if (c.processKilled) {
            // The pipe is needed before a child that opens it as client; a child that is the
            // server makes it itself.
            if (!c.serverGoes) staying = Server();
            child = std::make_unique<qtr5test::Child>("PipeEndThenHang", (c.serverGoes ? "server " : "client ") + path);
            if (c.serverGoes) {
                // WaitNamedPipeW fails immediately while the child has not made the name, so it is
                // polled rather than given a long time-out.
                ASSERT_TRUE(qtr5test::Eventually([&] { return WaitNamedPipeW(name.c_str(), 1); })) << c.name;
                staying = Client();
            }
            ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0) << c.name;
            child->Kill();
            child->Wait();
        } else {
            HANDLE server = Server();
            HANDLE client = Client();
            HANDLE going = c.serverGoes ? server : client;
            staying = c.serverGoes ? client : server;
            ASSERT_TRUE(Write(going, "last words")) << c.name;
            Close(going);
        }
        ASSERT_NE(staying, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(Read(staying, 64), (ReadResult{"last words", 0})) << c.name;
        // The loss shows only once the buffered words are read. From then on reads give
        // ERROR_BROKEN_PIPE, but writes give ERROR_NO_DATA.
        EXPECT_EQ(Read(staying, 64), (ReadResult{"", ERROR_BROKEN_PIPE})) << c.name;
        EXPECT_FALSE(Write(staying, "anyone?")) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA)) << c.name;
        Close(staying);
        CloseHandle(ready);
    }
}

TEST_F(NamedPipeTest, ADisconnectCutsTheClientOffAndTheInstanceListensForTheNext) {
    HANDLE server = Server();
    EXPECT_EQ(Read(server, 8).second, static_cast<DWORD>(ERROR_PIPE_LISTENING));
    HANDLE first = Client();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Answers at once although the handle is blocking, because a client is already there. The
    // failure with ERROR_PIPE_CONNECTED means a usable connection.
    EXPECT_FALSE(ConnectNamedPipe(server, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED)) << "the client came before the connect";
    ULONG clientProcess = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &clientProcess));
    EXPECT_EQ(clientProcess, GetCurrentProcessId());
    ASSERT_TRUE(Write(server, "never read"));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // Unlike a closed end, whose last words can still be read, a disconnect discards them.
    EXPECT_EQ(Read(first, 64).second, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED)) << "what it did not read is gone";
    EXPECT_FALSE(Write(first, "late"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(Read(server, 8).second, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    Close(first);

    // Disconnected, it takes no client until its next connect.
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    std::thread next([&] {
        if (!WaitNamedPipeW(name.c_str(), kLong)) return;
        // Closed by the thread itself and not through Keep, whose list has no lock against the
        // test's own thread.
        HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        Write(client, "next");
        CloseHandle(client);
    });
    EXPECT_TRUE(ConnectNamedPipe(server, NULL)) << GetLastError();
    // The client may have closed its end by now; its message stays readable all the same.
    EXPECT_EQ(Read(server, 8), (ReadResult{"next", 0}));
    next.join();

    // A client that came and went before the connect leaves the instance closing.
    Close(server);
    server = Server();
    Close(Client());
    EXPECT_FALSE(ConnectNamedPipe(server, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
}

TEST_F(NamedPipeTest, OverlappedRequestsCompleteLaterOrEndCancelled) {
    HANDLE server = Server(kDuplex | FILE_FLAG_OVERLAPPED);
    // One structure serves all requests in turn. That works because each is waited for with
    // GetOverlappedResult before the next starts.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = Keep(CreateEventW(NULL, TRUE, FALSE, NULL));
    DWORD bytes = 0;
    // A connect with no client, cancelled.
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIoEx(server, &overlapped));
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // A connect a client completes, then a read its write completes.
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    char buffer[16] = {};
    // The count is left out, as it is not known while the read is pending; GetOverlappedResult
    // delivers it.
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, NULL, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(Write(client, "hello"));
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(std::string(buffer, bytes), "hello");
    // A read nobody answers, cancelled: the service's bounded read.
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, NULL, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The event was set by the read before. Starting a new request resets it, so the time-out
    // shows that this read is still open.
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CancelIoEx(server, &overlapped));
    // Cancelling only asks for the end. Waiting here makes sure the request is over before its
    // buffer and structure go out of scope.
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelIoEx(server, &overlapped)) << "nothing left to cancel";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

}  // namespace
