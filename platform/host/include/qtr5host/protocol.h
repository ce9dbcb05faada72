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

#include <string>
#include <vector>

namespace qtr5host {

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr uint32_t kMaxFrame = 64u << 20;  // refuse anything larger
inline constexpr const char* kSocketName = "host.sock";
inline constexpr const char* kLockName = "host.lock";
inline constexpr const char* kRegistryFile = "registry.db";
inline constexpr const char* kRegistryExport = "registry.txt";

enum class Op : uint32_t {
    HelloProcess = 1,  // u32 version, u32 session -> u32 processId
    HelloThread,       // u32 version, u32 processId, u64 token, u32 threadId -> (nothing)
    Close,             // u64 handle
    Duplicate,         // u64 handle, u32 access, u32 options -> u64 handle
    CreateEvent,       // u32 manual, u32 initial, u32 access, str name -> u64 handle (error ALREADY_EXISTS kept)
    OpenEvent,         // u32 access, str name -> u64 handle
    SetEvent,          // u64 handle
    ResetEvent,        // u64 handle
    PulseEvent,        // u64 handle
    CreateMutex,       // u32 initialOwner, str name -> u64 handle
    OpenMutex,         // u32 access, str name -> u64 handle
    ReleaseMutex,      // u64 handle
    CreateSemaphore,   // i32 initial, i32 maximum, str name -> u64 handle
    OpenSemaphore,     // u32 access, str name -> u64 handle
    ReleaseSemaphore,  // u64 handle, i32 count -> i32 previous
    Wait,              // u32 count, u64 handles..., u32 all, u32 timeoutMs, u32 alertable -> u32 result, u64 pushes
    SignalAndWait,     // u64 signal, u64 wait, u32 timeoutMs, u32 alertable -> u32 result, u64 pushes
    CreateThread,      // u32 threadId -> u64 handle
    ExitThread,        // u64 handle, u32 exitCode
    GetExitCode,       // u64 handle -> u32 code
    OpenProcess,       // u32 access, u32 processId -> u64 handle
    AlertThread,       // u32 threadId: wake that thread's alertable wait
    RegisterMessage,   // str name -> u32 id
    RegOpenKey,        // u64 parent, str subkey, u32 options, u32 sam -> u64 handle
    RegCreateKey,      // u64 parent, str subkey, u32 options, u32 sam -> u64 handle, u32 disposition
    RegQueryValue,     // u64 key, u32 hasName, str name, u32 capacity -> u32 type, u32 size, bytes data
    RegSetValue,       // u64 key, str name, u32 type, bytes data
    RegDeleteValue,    // u64 key, str name
    RegDeleteKey,      // u64 key, str subkey
    RegEnumKey,        // u64 key, u32 index -> str name
    RegEnumValue,      // u64 key, u32 index, u32 capacity -> str name, u32 type, u32 size, bytes data
    RegQueryInfo,      // u64 key -> u32 subkeys, u32 maxSubkeyLen, u32 values, u32 maxNameLen, u32 maxDataLen
    RegNotify,         // u64 key, u32 subtree, u32 filter, u64 event (0: wait here)
    RegFlush,          // u64 key
    CreateFile,        // str path, u32 access, u32 share, u32 flags -> u64 handle
    DeviceIo,          // see IoRequest
    CancelIo,          // u64 handle, u64 requestId (0: all of this process on the handle)
    IoAck,             // u64 requestId: the client has written the completion; signal and free (unsignalled pushes only)
    RegisterRegion,    // (fd passed with the frame) u64 clientBase, u64 size -> u32 regionId
    UnregisterRegion,  // u32 regionId
    GetInterfaces,     // guid, u32 flags -> u32 count, {str path, str instanceId, u32 flags}...
    GetDeviceRegistryProperty,  // str instanceId, u32 property -> u32 type, bytes data
    GetDeviceProperty,          // str instanceId, guid fmtid, u32 pid -> u32 type, bytes data
    GetDevicePowerState,        // u64 handle -> u32 on
    Ping,                       // nothing -> nothing (round-trip measurements)
};

// Pushed by the host on the process connection.
enum class Push : uint32_t {
    IoCompletion = 1,  // u64 requestId, u32 signalled, i32 status, u64 information, bytes data (copied-back output)
};
// Pushes are counted from the process's hello on. A signalled completion has
// had its event (or file) signalled before it was sent and wants no IoAck; an
// unsignalled one is signalled at its IoAck, after the client has written the
// result. A Wait's "pushes" is the count sent when it was satisfied: the client
// reads that many before it returns, so a signalled completion's result is
// written before a wait of the process sees it.

// Buffer descriptors inside a DeviceIo request.
enum class BufferKind : uint32_t {
    None = 0,
    Inline = 1,  // bytes follow (input) or a capacity (output)
    Region = 2,  // u32 regionId, u64 offset, u32 length: shared memory, used in place
};

enum class IoMajor : uint32_t { Read = 3, Write = 4, DeviceControl = 14 };

// DeviceIo: u64 handle, u32 major, u32 code, u64 requestId (0: synchronous),
// u64 offset, u64 event (reset at issue, set at the end; 0: none), u32 thread
// (alerted at the end for a completion routine; 0: none), input {u32 kind, ...},
// output {u32 kind, ...}.
// Synchronous reply: i32 status, u64 information, bytes output.
// Overlapped reply: u32 pending; when 0 the fields of the synchronous reply
// follow and no push comes; when 1 an IoCompletion push follows.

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
    bool AtEnd() const { return at_ == size_; }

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

// Reads frames from one socket with as few reads as the data allows: a read
// takes whatever has arrived, and later frames wait in the buffer.
class FrameReader {
public:
    explicit FrameReader(int socket) : socket_(socket) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    // False at end of stream or on a bad frame; fd receives a descriptor sent
    // with the frame (or -1).
    bool Next(std::vector<uint8_t>* body, int* fd = nullptr);

private:
    bool Fill(size_t want);
    int socket_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0, end_ = 0;
    std::vector<int> fds_;
};

// The state folder: QTR5_STATE_DIR, else $XDG_RUNTIME_DIR/qtr5, else /tmp/qtr5-$USER.
std::string DefaultStateDir();

}  // namespace qtr5host
