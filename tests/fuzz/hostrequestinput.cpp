// The host fuzz entry.
#include "hostrequestinput.h"

#include <qtr5host/codec.h>
#include <qtr5host/host.h>
#include <qtr5host/protocol.h>

#include "echodriver.h"
#include "rawclient.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace hostfuzz {

namespace {

namespace wire = qtr5host::wire;
using qtr5host::Op;

// Serves as the cap on inline lengths and inline data and also as the size of the memfd from
// Region.
constexpr uint32_t kMaxInline = 64u << 10;
constexpr size_t kMaxRecords = 64;
constexpr size_t kRunsPerHost = 2000;  // then a fresh machine, so nothing piles up

// State that outlives single inputs. StartMachine and StopMachine work on the object through the
// global pointer, so it must exist before either runs; nextRequest keeps counting across a
// restart, while runs goes back to zero.
struct Machine {
    std::string folder;
    std::unique_ptr<qtr5host::Host> host;
    std::unique_ptr<qtr5test::RawProcess> neighbour;
    std::u16string echoPath;
    size_t runs = 0;
    uint64_t nextRequest = 1;
};

Machine* machine = nullptr;

// Any failure aborts, since without a host and the echo device's path no input could be tested.
void StartMachine() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/qtr5fuzz-XXXXXX";
    if (!mkdtemp(folder)) abort();
    machine->folder = folder;
    qtr5host::HostConfig config;
    config.stateDir = folder;
    config.drivers.push_back({"qtr5echo", echo::DriverEntry});
    // Each run opens a new connection from this same process, so the limit lies far above the 2000
    // or so runs a host serves.
    config.connectionsPerPeer = 100000;
    machine->host = std::make_unique<qtr5host::Host>(config);
    std::string error;
    if (!machine->host->Start(&error)) abort();
    machine->neighbour = std::make_unique<qtr5test::RawProcess>(machine->host->SocketPath());
    wire::GetInterfaces::Reply interfaces;
    const struct {
        uint32_t data1;
        uint16_t data2, data3;
        uint8_t data4[8];
    } kEcho = ECHO_INTERFACE_GUID_INIT;
    // The bytes are copied straight into the request's GUID, which is right only without padding:
    // 4 + 2 + 2 + 8 = 16.
    static_assert(sizeof kEcho == 16);
    wire::GetInterfaces request{};
    memcpy(request.classGuid.bytes, &kEcho, sizeof kEcho);
    if (!machine->neighbour->connected() || qtr5test::Call(machine->neighbour->thread, request, &interfaces) != 0 ||
        interfaces.interfaces.empty())
        abort();
    machine->echoPath = interfaces.interfaces[0].path;
    machine->runs = 0;
}

// Clients leave before the host stops, and the folder goes last because the host keeps its state
// there.
void StopMachine() {
    machine->neighbour.reset();
    machine->host->Stop();
    machine->host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(machine->folder, ignored);
}

// Shrinks inline lengths only: 0xFFFFFFFF becomes 65536, while a region reference keeps whatever
// length the input gave it.
void Limit(wire::BufferRef& buffer) {
    if (buffer.kind == static_cast<uint32_t>(qtr5host::BufferKind::Inline) && buffer.length > kMaxInline)
        buffer.length = kMaxInline;
}

void Defuse(wire::Wait& request) { request.timeoutMs = 0; }
void Defuse(wire::SignalAndWait& request) { request.timeoutMs = 0; }
// A zero event becomes handle value 4, which makes the watch overlapped; a nonzero one is kept,
// whether or not it names a handle.
void Defuse(wire::RegNotify& request) {
    if (!request.event) request.event = 4;
}
void Defuse(wire::DeviceIo& request) {
    if (!request.requestId) request.requestId = machine->nextRequest++;
    Limit(request.input);
    Limit(request.output);
    // Cut separately from the stated length, as the two are independent fields and may disagree in
    // a fuzzed request.
    if (request.inputData.size() > kMaxInline) request.inputData.resize(kMaxInline);
}
// The path is known only once a host runs, so seeds leave it empty and get it filled in here.
void Defuse(wire::CreateFile& request) {
    if (request.path.empty()) request.path = machine->echoPath;
}
// Waits that only another party ends, and starts of programs, are not fuzzed.
void Defuse(wire::PipeConnect& request) { request.mode = 1; }  // arm: answered at once
void Defuse(wire::PipeRead& request) { request.handle = 0; }
void Defuse(wire::PipeWait& request) { request.timeoutMs = 1; }
void Defuse(wire::ScmStart& request) { request.service = 0; }
void Defuse(wire::ScmControl& request) { request.service = 0; }
void Defuse(wire::ScmWaitStatus& request) { request.service = 0; }
void Defuse(wire::ScmCreate& request) { request.path = u"/nonexistent/qtr5-fuzz-service"; }
// Fallback for requests that need no change; the overloads above win for their own types. A new
// request that can block needs an overload, declared before Harmless, or the template would
// silently pick this one.
template <class Request>
void Defuse(Request&) {}

// The body to send: the record's own, or the decoded request made harmless.
template <class Request>
std::vector<uint8_t> Harmless(const std::vector<uint8_t>& body) {
    qtr5host::Reader in(body);
    in.U32();
    Request request{};
    // Bytes that do not decode go out untouched, so the host's own decoder still meets malformed
    // bodies.
    if (!qtr5host::DecodeAll(in, &request)) return body;
    Defuse(request);
    qtr5host::Writer frame = qtr5host::RequestFrame(request);
    // Drops the four bytes ahead of the code and keeps the code, giving the same shape as the body
    // passed in.
    return std::vector<uint8_t>(frame.Frame().begin() + 4, frame.Frame().end());
}

std::vector<uint8_t> Harmless(uint32_t code, const std::vector<uint8_t>& body) {
    switch (static_cast<Op>(code)) {
#define QTR5_HARMLESS(name) \
    case Op::name:          \
        return Harmless<wire::name>(body);
        // Expands to one case per listed request, so a request added to the list is decoded and
        // defused here without further edits. Unlisted codes are sent as they are.
        QTR5_REQUESTS(QTR5_HARMLESS)
#undef QTR5_HARMLESS
    default:
        return body;
    }
}

// Gives a new descriptor that the caller must close, or -1 on failure, in which case the request
// goes out without one.
int Region() {
    int fd = memfd_create("qtr5-fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && ftruncate(fd, kMaxInline) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

void Setup() {
    if (machine) return;
    machine = new Machine;
    StartMachine();
}

void Teardown() {
    if (!machine) return;
    StopMachine();
    delete machine;
    machine = nullptr;
}

// Only the low byte of the code is stored, so codes must stay below 256. Longer bodies are cut to
// 65535 bytes to fit the length field.
void AppendRecord(std::vector<uint8_t>* input, uint32_t code, const std::vector<uint8_t>& body) {
    size_t length = body.size() > 0xFFFF ? 0xFFFF : body.size();
    input->push_back(static_cast<uint8_t>(code));
    input->push_back(static_cast<uint8_t>(length));
    input->push_back(static_cast<uint8_t>(length >> 8));
    input->insert(input->end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length));
}

size_t Run(const uint8_t* data, size_t size) {
    Setup();
    // The first host serves 2000 runs; run 2001 replaces it and already uses the new one. This
    // must precede the connection below, which belongs to one host.
    if (++machine->runs > kRunsPerHost) {
        StopMachine();
        StartMachine();
    }
    qtr5test::RawProcess process(machine->host->SocketPath());
    if (!process.connected()) abort();
    size_t answered = 0;
    for (size_t at = 0, records = 0; at + 3 <= size && records < kMaxRecords; ++records) {
        uint32_t code = data[at];
        size_t length = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        // A length past the end means whatever is left: a record claiming 100 bytes with 10
        // remaining sends 10 and ends the loop, so cut inputs still deliver their last request.
        if (length > size - at) length = size - at;
        std::vector<uint8_t> body(4);
        memcpy(body.data(), &code, 4);
        body.insert(body.end(), data + at, data + at + length);
        at += length;
        body = Harmless(code, body);
        int fd = code == static_cast<uint32_t>(Op::RegisterRegion) ? Region() : -1;
        qtr5host::Writer frame;
        frame.Raw(body.data(), body.size());
        if (code == static_cast<uint32_t>(Op::PostDeviceIo)) {
            // Never answered: its end comes as a push.
            if (fd >= 0) close(fd);
            if (!qtr5host::SendFrame(process.thread, frame.Frame())) break;
            continue;
        }
        long error = qtr5test::Exchange(process.thread, frame, nullptr, fd);
        if (fd >= 0) close(fd);
        // Only negative results mean a lost connection; an error code from the host counts as an
        // answer.
        if (error < 0) break;  // the host ended this connection (a hello, say): so be it
        ++answered;
    }
    return answered;
}

}  // namespace hostfuzz
