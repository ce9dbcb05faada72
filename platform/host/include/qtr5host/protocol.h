// The wire protocol between user-mode processes (platform/um) and the host.
//
// A process opens one "process" connection, on which the host later pushes
// I/O completions, and every thread that calls the host opens its own "thread"
// connection bound to that process; requests on a thread connection are
// answered in order. Frames are a 4-byte length followed by the body; a body
// starts with the operation (requests) or the Win32 error (replies).
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qtr5host {

inline constexpr uint32_t kProtocolVersion = 4;
inline constexpr uint32_t kMaxFrame = 64u << 20;  // refuse anything larger
inline constexpr uint32_t kMaxHelloFrame = 64;    // before a connection's hello
inline constexpr const char* kSocketName = "host.sock";
inline constexpr const char* kLockName = "host.lock";
inline constexpr const char* kRegistryFile = "registry.db";
inline constexpr const char* kRegistryExport = "registry.txt";
inline constexpr const char* kEventLogName = "eventlog.txt";

// Every request, in the order of its code (from 1). Each has a structure of
// the same name in wire:: below, whose fields, in order, are the request's
// body after the code, and whose Reply's fields are the reply's body after the
// error. codec.h encodes and decodes them from these definitions alone; a
// reply carries every field of its Reply even with an error.
#define QTR5_REQUESTS(X)                                                                                               \
    X(HelloProcess)                                                                                                    \
    X(HelloThread)                                                                                                     \
    X(Close)                                                                                                           \
    X(Duplicate) X(CreateEvent) X(OpenEvent) X(SetEvent) X(ResetEvent) X(PulseEvent) X(CreateMutex) X(OpenMutex)       \
        X(ReleaseMutex) X(CreateSemaphore) X(OpenSemaphore) X(ReleaseSemaphore) X(Wait) X(SignalAndWait)               \
            X(CreateThread) X(ExitThread) X(GetExitCode) X(OpenProcess) X(AlertThread) X(RegisterMessage)              \
                X(RegOpenKey) X(RegCreateKey) X(RegQueryValue) X(RegSetValue) X(RegDeleteValue) X(RegDeleteKey)        \
                    X(RegEnumKey) X(RegEnumValue) X(RegQueryInfo) X(RegNotify) X(RegFlush) X(CreateFile) X(DeviceIo)   \
                        X(CancelIo) X(IoAck) X(RegisterRegion) X(UnregisterRegion) X(GetInterfaces)                    \
                            X(GetDeviceRegistryProperty) X(GetDeviceProperty) X(GetDevicePowerState) X(Ping)           \
                                X(PipeCreate) X(PipeOpen) X(PipeConnect) X(PipeDisconnect) X(PipeWait) X(PipeRead)     \
                                    X(PipeWrite) X(PipeSetMode) X(PipeInfo) X(CreateMutexEx) X(SetSecurity) X(ScmOpen) \
                                        X(ScmCreate) X(ScmOpenService) X(ScmStart) X(ScmControl) X(ScmQuery)           \
                                            X(ScmWaitStatus) X(ScmDelete) X(ScmDispatcher) X(ScmNext)                  \
                                                X(ScmControlDone) X(ScmSetStatus) X(EventSourceOpen) X(EventReport)    \
                                                    X(WindowCreate) X(WindowDestroy) X(WindowSetText) X(WindowFind)    \
                                                        X(WindowQuery) X(WindowPost) X(WindowSend) X(WindowReply)      \
                                                            X(WindowBroadcast) X(WindowForeground) X(DeviceNotify)     \
                                                                X(PostDeviceIo)

enum class Op : uint32_t {
    None = 0,
#define QTR5_OP(name) name,
    QTR5_REQUESTS(QTR5_OP)
#undef QTR5_OP
        End  // one past the last
};

// Pushed by the host on the process connection: the kind, then its fields.
enum class Push : uint32_t {
    IoCompletion = 1,   // wire::IoCompletion
    WindowMessage = 2,  // wire::WindowMessage
    DeviceChange = 3,   // wire::DeviceChange
};
// Pushes are counted from the process's hello on. A signalled completion has
// had its event (or file) signalled, or its routine's thread alerted, before
// it was sent and wants no IoAck; an unsignalled one (a named event) is
// signalled at its IoAck, after the client has written the result. A Wait's
// "pushes" is the count sent when it was satisfied or alerted: the client
// reads that many before it returns, so a signalled completion's result is
// written, and its routine queued, before a wait of the process sees it.

// How a DeviceIo buffer travels.
enum class BufferKind : uint32_t {
    None = 0,
    Inline = 1,  // input: the bytes are inputData; output: length is the capacity, the data comes back
    Region = 2,  // shared memory, used in place
};

enum class WindowKind : uint32_t { TopLevel = 0, Child = 1, MessageOnly = 2 };

enum class IoMajor : uint32_t { Read = 3, Write = 4, DeviceControl = 14 };

namespace wire {

// Field types: uint32_t, int32_t, uint64_t; Text (u32 byte count, UTF-16);
// Bytes (u32 count, bytes); Guid (16 bytes); std::vector of a field type
// (u32 count, the elements); and structures of fields.
using Text = std::u16string;
using Bytes = std::vector<uint8_t>;
struct Guid {
    uint8_t bytes[16];
};
struct Nothing {};
// The Reply of a request the host does not answer: what becomes of it comes
// as a push.
struct NoReply {};

struct HelloProcess {
    uint32_t version;
    uint32_t session;
    uint32_t incarnation;  // hosts this process lost before: its handles name it
    struct Reply {
        uint32_t processId;
        uint64_t token;  // thread connections prove their process with it
    };
};
struct HelloThread {
    uint32_t version;
    uint32_t processId;
    uint64_t token;
    uint32_t threadId;
    using Reply = Nothing;
};
struct Handle {
    uint64_t handle;
};
struct Duplicate {
    uint64_t handle;
    uint32_t access;
    uint32_t options;
    using Reply = Handle;
};
struct CreateEvent {
    uint32_t manual;
    uint32_t initial;
    uint32_t access;
    Text name;
    using Reply = Handle;  // also with ERROR_ALREADY_EXISTS
};
// The opens of named objects, one type for each request.
template <Op>
struct OpenNamed {
    uint32_t access;
    Text name;
    using Reply = Handle;
};
// The requests that name only a handle.
template <Op>
struct OnHandle {
    uint64_t handle;
    using Reply = Nothing;
};
using Close = OnHandle<Op::Close>;
using OpenEvent = OpenNamed<Op::OpenEvent>;
using SetEvent = OnHandle<Op::SetEvent>;
using ResetEvent = OnHandle<Op::ResetEvent>;
using PulseEvent = OnHandle<Op::PulseEvent>;
struct CreateMutex {
    uint32_t initialOwner;
    Text name;
    using Reply = Handle;
};
using OpenMutex = OpenNamed<Op::OpenMutex>;
using ReleaseMutex = OnHandle<Op::ReleaseMutex>;
struct CreateSemaphore {
    int32_t initial;
    int32_t maximum;
    Text name;
    using Reply = Handle;
};
using OpenSemaphore = OpenNamed<Op::OpenSemaphore>;
struct ReleaseSemaphore {
    uint64_t handle;
    int32_t count;
    struct Reply {
        int32_t previous;
    };
};
struct WaitResult {
    uint32_t result;
    uint64_t pushes;  // sent by the time the wait was satisfied
};
struct Wait {
    std::vector<uint64_t> handles;
    uint32_t all;
    uint32_t timeoutMs;
    uint32_t alertable;
    using Reply = WaitResult;
};
struct SignalAndWait {
    uint64_t signal;
    uint64_t wait;
    uint32_t timeoutMs;
    uint32_t alertable;
    using Reply = WaitResult;
};
struct CreateThread {
    uint32_t threadId;
    using Reply = Handle;
};
struct ExitThread {
    uint64_t handle;
    uint32_t exitCode;
    using Reply = Nothing;
};
struct GetExitCode {
    uint64_t handle;
    struct Reply {
        uint32_t code;
    };
};
struct OpenProcess {
    uint32_t access;
    uint32_t processId;
    using Reply = Handle;
};
struct AlertThread {  // wakes that thread's alertable wait
    uint32_t threadId;
    using Reply = Nothing;
};
struct RegisterMessage {
    Text name;
    struct Reply {
        uint32_t id;
    };
};
struct RegOpenKey {
    uint64_t parent;  // a key handle or a predefined root
    Text subkey;
    uint32_t options;
    uint32_t sam;
    using Reply = Handle;
};
struct RegCreateKey {
    uint64_t parent;
    Text subkey;
    uint32_t options;
    uint32_t sam;
    struct Reply {
        uint64_t handle;
        uint32_t disposition;
    };
};
// A value's type, full size, and data when it fits the capacity asked for.
struct ValueData {
    uint32_t type;
    uint32_t size;
    Bytes data;
};
struct RegQueryValue {
    uint64_t key;
    Text name;
    uint32_t capacity;
    using Reply = ValueData;
};
struct RegSetValue {
    uint64_t key;
    Text name;
    uint32_t type;
    Bytes data;
    using Reply = Nothing;
};
struct RegDeleteValue {
    uint64_t key;
    Text name;
    using Reply = Nothing;
};
struct RegDeleteKey {
    uint64_t key;
    Text subkey;
    using Reply = Nothing;
};
struct RegEnumKey {
    uint64_t key;
    uint32_t index;
    struct Reply {
        Text name;
    };
};
struct RegEnumValue {
    uint64_t key;
    uint32_t index;
    uint32_t capacity;
    struct Reply {
        Text name;
        ValueData value;
    };
};
struct RegQueryInfo {
    uint64_t key;
    struct Reply {
        uint32_t subkeys;
        uint32_t maxSubkeyLength;
        uint32_t values;
        uint32_t maxValueNameLength;
        uint32_t maxValueDataLength;
        uint64_t lastWriteTime;
    };
};
struct RegNotify {
    uint64_t key;
    uint32_t subtree;
    uint32_t filter;
    uint64_t event;  // 0: the request waits for the change
    using Reply = Nothing;
};
struct RegFlush {
    uint64_t key;
    using Reply = Nothing;
};
struct CreateFile {
    Text path;
    uint32_t access;
    uint32_t share;
    uint32_t flags;  // overlapped or not is the client's business
    using Reply = Handle;
};
struct BufferRef {
    uint32_t kind;  // BufferKind
    uint32_t regionId;
    uint64_t offset;
    uint32_t length;
};
// A request's end: its status, information and copied-back output.
struct IoResult {
    int32_t status;
    uint64_t information;
    Bytes data;
};
struct DeviceIo {
    uint64_t handle;
    uint32_t major;  // IoMajor
    uint32_t code;
    uint64_t requestId;  // 0: synchronous
    uint64_t offset;
    uint64_t event;      // reset at issue, set at the end; 0: none
    uint32_t apcThread;  // alerted at the end for a completion routine; 0: none
    BufferRef input;
    Bytes inputData;
    BufferRef output;
    // pending 1: an IoCompletion push follows; 0: the result is here.
    struct Reply {
        uint32_t pending;
        IoResult result;
    };
};
// An overlapped read or write the issuing thread does not wait on: the host
// sends no reply, and its end, even a refusal, comes as an IoCompletion push
// (the request ID the client chose, never 0). So a transfer costs its thread
// one send instead of a round trip.
struct PostDeviceIo {
    uint64_t handle;
    uint32_t major;  // IoMajor::Read or IoMajor::Write
    uint32_t code;
    uint64_t requestId;
    uint64_t offset;
    uint64_t event;
    uint32_t apcThread;
    BufferRef input;
    Bytes inputData;
    BufferRef output;
    using Reply = NoReply;
};
struct CancelIo {
    uint64_t handle;
    uint64_t requestId;  // 0: all of this process's on the handle
    using Reply = Nothing;
};
struct IoAck {  // the client has written the completion: signal and forget
    uint64_t requestId;
    using Reply = Nothing;
};
struct RegisterRegion {  // with the memfd passed along
    uint64_t clientBase;
    uint64_t size;
    struct Reply {
        uint32_t regionId;
    };
};
struct UnregisterRegion {
    uint32_t regionId;
    using Reply = Nothing;
};
struct Interface {
    Text path;
    Text instanceId;
    uint32_t flags;  // SPINT_ACTIVE
};
struct GetInterfaces {
    Guid classGuid;  // all zero: every class
    uint32_t flags;
    struct Reply {
        std::vector<Interface> interfaces;
    };
};
struct PropertyData {
    uint32_t type;
    Bytes data;
};
struct GetDeviceRegistryProperty {
    Text instanceId;
    uint32_t property;
    using Reply = PropertyData;
};
struct GetDeviceProperty {
    Text instanceId;
    Guid fmtid;
    uint32_t pid;
    using Reply = PropertyData;
};
struct GetDevicePowerState {
    uint64_t handle;
    struct Reply {
        uint32_t on;
    };
};
struct Ping {  // round-trip measurements
    using Reply = Nothing;
};

// Named pipes ("\\.\pipe\<name>"). A cancel event (0: none) ends a wait
// with ERROR_OPERATION_ABORTED.
struct PipeCreate {
    Text name;
    uint32_t openMode;
    uint32_t pipeMode;
    uint32_t maxInstances;
    uint32_t outSize;
    uint32_t inSize;
    uint32_t timeoutMs;
    Bytes security;  // self-relative descriptor; empty: the default
    using Reply = Handle;
};
struct PipeOpen {
    Text name;
    uint32_t access;
    using Reply = Handle;
};
struct PipeConnect {
    uint64_t handle;
    uint64_t cancelEvent;
    uint32_t mode;  // 0 whole, 1 arm (ERROR_IO_PENDING when armed), 2 wait once armed
    using Reply = Nothing;
};
using PipeDisconnect = OnHandle<Op::PipeDisconnect>;
struct PipeWait {
    Text name;
    uint32_t timeoutMs;
    using Reply = Nothing;
};
struct PipeRead {
    uint64_t handle;
    uint32_t capacity;
    uint64_t cancelEvent;
    struct Reply {
        Bytes data;  // also with ERROR_MORE_DATA
    };
};
struct PipeWrite {
    uint64_t handle;
    Bytes data;
    struct Reply {
        uint32_t written;
    };
};
struct PipeSetMode {
    uint64_t handle;
    uint32_t readMode;
    using Reply = Nothing;
};
struct PipeInfo {
    uint64_t handle;
    struct Reply {
        uint32_t clientProcessId;
        uint32_t serverProcessId;
        uint32_t flags;
    };
};
// Object security.
struct CreateMutexEx {
    uint32_t initialOwner;
    uint32_t access;
    Bytes security;
    Text name;
    using Reply = Handle;  // also with ERROR_ALREADY_EXISTS
};
struct SetSecurity {
    uint64_t handle;
    uint32_t information;
    Bytes security;
    using Reply = Nothing;
};
// The service manager: handles of the manager and of services.
struct ServiceStatus {
    uint32_t type;
    uint32_t state;
    uint32_t accepted;
    uint32_t win32Exit;
    uint32_t serviceExit;
    uint32_t checkPoint;
    uint32_t waitHint;
    uint32_t processId;
};
struct ScmOpen {
    uint32_t access;
    using Reply = Handle;
};
struct ScmCreate {
    uint64_t manager;
    Text name;
    Text display;
    uint32_t access;
    uint32_t type;
    uint32_t start;
    uint32_t errorControl;
    Text path;
    Text dependencies;  // NUL-separated
    Text account;
    using Reply = Handle;
};
struct ScmOpenService {
    uint64_t manager;
    Text name;
    uint32_t access;
    using Reply = Handle;
};
struct ScmStart {
    uint64_t service;
    std::vector<Text> arguments;
    using Reply = Nothing;
};
struct ScmControl {
    uint64_t service;
    uint32_t control;
    using Reply = ServiceStatus;
};
struct ScmQuery {
    uint64_t service;
    using Reply = ServiceStatus;
};
struct ScmWaitStatus {
    uint64_t service;
    uint32_t stateMask;
    uint64_t cancelEvent;
    using Reply = ServiceStatus;
};
using ScmDelete = OnHandle<Op::ScmDelete>;
struct ScmDispatcher {  // this process is that service's (error 1063 when it is not)
    Text name;
    using Reply = Nothing;
};
struct ScmNext {
    struct Reply {
        uint32_t kind;  // 1 start, 2 control, 3 end
        uint32_t control;
        std::vector<Text> arguments;
    };
};
struct ScmControlDone {
    uint32_t result;  // of the handler
    using Reply = Nothing;
};
struct ScmSetStatus {
    uint32_t type;
    uint32_t state;
    uint32_t accepted;
    uint32_t win32Exit;
    uint32_t serviceExit;
    uint32_t checkPoint;
    uint32_t waitHint;
    using Reply = Nothing;
};
// The event log.
struct EventSourceOpen {
    Text source;
    using Reply = Handle;
};
struct EventReport {
    uint64_t handle;
    uint32_t type;
    uint32_t category;
    uint32_t eventId;
    std::vector<Text> strings;
    using Reply = Nothing;
};

// Windows. The host hands out every window handle and knows each window's
// thread; top-level windows also by class and title, for FindWindow and the
// machine's broadcasts. Messages travel as their four integers.
struct WindowCreate {
    uint32_t threadId;
    uint64_t parent;  // 0: top-level
    uint32_t kind;    // WindowKind
    Text className;
    Text title;
    using Reply = Handle;
};
using WindowDestroy = OnHandle<Op::WindowDestroy>;
struct WindowSetText {
    uint64_t window;
    Text title;
    using Reply = Nothing;
};
struct WindowFind {
    uint32_t kind;   // WindowKind of the windows searched (top-level or message-only)
    uint64_t after;  // 0: from the first
    uint32_t byClass;
    Text className;  // case-insensitive
    uint32_t byTitle;
    Text title;  // case-insensitive
    using Reply = Handle;
};
struct WindowQuery {
    uint64_t window;
    struct Reply {
        uint32_t processId;
        uint32_t threadId;
        uint32_t kind;
    };
};
struct WindowPost {
    uint64_t window;
    uint32_t message;
    uint64_t wParam;
    uint64_t lParam;
    using Reply = Nothing;
};
// Waits until the window's thread has answered (ERROR_TIMEOUT after the
// time-out, ERROR_INVALID_WINDOW_HANDLE when the window or its process goes).
struct WindowSend {
    uint64_t window;
    uint32_t message;
    uint64_t wParam;
    uint64_t lParam;
    uint32_t timeoutMs;
    struct Reply {
        uint64_t result;
    };
};
struct WindowReply {  // the answer to a WindowMessage push with a sendId
    uint64_t sendId;
    uint64_t result;
    using Reply = Nothing;
};
struct BroadcastAnswer {
    uint64_t window;
    uint32_t answered;
    uint64_t result;
};
// Sends to every top-level window of every process at once and waits for all
// (each for at most the time-out): the machine's power and session messages.
struct WindowBroadcast {
    uint32_t message;
    uint64_t wParam;
    uint64_t lParam;
    uint32_t timeoutMs;
    struct Reply {
        std::vector<BroadcastAnswer> answers;
    };
};
struct WindowForeground {
    uint32_t set;     // 0: only answers the session's foreground window
    uint64_t window;  // when set
    using Reply = Handle;
};
struct DeviceNotify {  // the process wants (1) or no longer wants (0) DeviceChange pushes
    uint32_t enable;
    using Reply = Nothing;
};
struct WindowMessage {
    uint64_t window;
    uint32_t message;
    uint64_t wParam;
    uint64_t lParam;
    uint64_t sendId;  // 0: posted; else the sender waits for its WindowReply
};
struct DeviceChange {
    Guid classGuid;
    Text path;  // user path, "\\?\..."
    uint32_t arrived;
};

struct IoCompletion {
    uint64_t requestId;
    uint32_t signalled;
    IoResult result;
};

// The code of each request.
template <class Request>
inline constexpr Op kOpOf = Op::None;
#define QTR5_OP_OF(name) \
    template <>          \
    inline constexpr Op kOpOf<name> = Op::name;
QTR5_REQUESTS(QTR5_OP_OF)
#undef QTR5_OP_OF

}  // namespace wire

class Writer {
public:
    Writer() { buffer_.resize(4); }
    void U32(uint32_t v) { Raw(&v, 4); }
    void I32(int32_t v) { Raw(&v, 4); }
    void U64(uint64_t v) { Raw(&v, 8); }
    void Bytes(const void* data, size_t size) {
        U32(static_cast<uint32_t>(size));
        Raw(data, size);
    }
    void Str(const std::u16string& s) { Bytes(s.data(), s.size() * 2); }
    void Str(const char16_t* s) {
        size_t n = 0;
        if (s)
            while (s[n]) ++n;
        Bytes(s, n * 2);
    }
    void Guid(const void* guid16) { Raw(guid16, 16); }
    void Raw(const void* data, size_t size) {
        size_t at = buffer_.size();
        buffer_.resize(at + size);
        if (size) memcpy(buffer_.data() + at, data, size);
    }
    // Overwrites 4 bytes already written, at an offset from the body's start.
    void SetU32At(size_t bodyOffset, uint32_t v) { memcpy(buffer_.data() + 4 + bodyOffset, &v, 4); }
    size_t BodySize() const { return buffer_.size() - 4; }
    // Finishes the frame (fills in its length) and answers it.
    std::vector<uint8_t>& Frame() {
        uint32_t n = static_cast<uint32_t>(buffer_.size() - 4);
        memcpy(buffer_.data(), &n, 4);
        return buffer_;
    }

private:
    std::vector<uint8_t> buffer_;
};

// Reads a frame body; any read past the end sets failed() and yields zeros,
// so a malformed frame is refused as a whole.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit Reader(const std::vector<uint8_t>& v) : data_(v.data()), size_(v.size()) {}
    uint32_t U32() { return Get<uint32_t>(); }
    int32_t I32() { return Get<int32_t>(); }
    uint64_t U64() { return Get<uint64_t>(); }
    // Answers a pointer into the frame and its length.
    const uint8_t* Bytes(uint32_t* size) {
        uint32_t n = U32();
        if (failed_ || n > size_ - at_) {
            failed_ = true;
            *size = 0;
            return nullptr;
        }
        const uint8_t* p = data_ + at_;
        at_ += n;
        *size = n;
        return p;
    }
    std::vector<uint8_t> Blob() {
        uint32_t n;
        const uint8_t* p = Bytes(&n);
        return std::vector<uint8_t>(p, p + n);
    }
    std::u16string Str() {
        uint32_t n;
        const uint8_t* p = Bytes(&n);
        if (n % 2) failed_ = true;
        std::u16string s(n / 2, u'\0');
        if (n) memcpy(s.data(), p, n & ~1u);
        return s;
    }
    void Guid(void* guid16) {
        if (failed_ || size_ - at_ < 16) {
            failed_ = true;
            memset(guid16, 0, 16);
            return;
        }
        memcpy(guid16, data_ + at_, 16);
        at_ += 16;
    }
    bool failed() const { return failed_; }
    void Fail() { failed_ = true; }
    bool AtEnd() const { return at_ == size_; }
    size_t Remaining() const { return size_ - at_; }

private:
    template <typename T>
    T Get() {
        T v{};
        if (failed_ || size_ - at_ < sizeof(T)) {
            failed_ = true;
            return v;
        }
        memcpy(&v, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool failed_ = false;
};

// Socket helpers shared by both sides. SendFrame passes fd (when >= 0) with
// the frame. RecvFrame answers false at end of stream or on a bad frame, and
// hands over a received descriptor through fd (or -1).
bool SendFrame(int socket, const std::vector<uint8_t>& frame, int fd = -1);
bool RecvFrame(int socket, std::vector<uint8_t>* body, int* fd = nullptr);

// Win32 error for an NTSTATUS, as the Win32 layer reports a kernel status.
uint32_t Win32FromStatus(int32_t status);
// A Win32 error carried as a status (FACILITY_NTWIN32): the error in the low
// 16 bits, as user-mode I/O of the host's own services reports it.
inline constexpr uint32_t kStatusFromWin32 = 0xC0070000u;

// Reads frames from one socket with as few reads as the data allows: a read
// takes whatever has arrived, and later frames wait in the buffer.
class FrameReader {
public:
    using Clock = std::chrono::steady_clock;
    explicit FrameReader(int socket) : socket_(socket) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    // False at end of stream or on a bad frame; fd receives a descriptor sent
    // with the frame (or -1).
    // Memory grows with the bytes that arrive, whatever a frame announces.
    bool Next(std::vector<uint8_t>* body, int* fd = nullptr);
    // Frames larger than maxFrame are bad frames (kMaxFrame unless set).
    void Limit(uint32_t maxFrame) { limit_ = maxFrame; }
    // Next fails once the deadline has passed without its frame (none unless set).
    void Deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

private:
    bool Fill(size_t want);
    bool WaitForBytes();
    int socket_;
    uint32_t limit_ = kMaxFrame;
    std::optional<Clock::time_point> deadline_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0, end_ = 0;
    std::vector<int> fds_;
};

// The state folder: QTR5_STATE_DIR, else $XDG_RUNTIME_DIR/qtr5, else /tmp/qtr5-$USER.
std::string DefaultStateDir();

}  // namespace qtr5host
