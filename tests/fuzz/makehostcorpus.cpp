// Writes the seed corpus of the host fuzzer: one record of every request with
// its fields zero, and short sessions that reach deeper: an event set and
// waited on, the echo device written and read, inline and from shared memory,
// and a registry key with a value.
//   host_corpus_writer <directory>
#include "hostrequestinput.h"

#include <qtr5host/codec.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

namespace wire = qtr5host::wire;

// Skips eight bytes of the frame: the four in front and the four of the code. AppendRecord stores
// the code as one byte, and the fuzz entry widens it to four again before sending.
template <class Request>
void Add(std::vector<uint8_t>* input, const Request& request) {
    qtr5host::Writer frame = qtr5host::RequestFrame(request);
    std::vector<uint8_t> body(frame.Frame().begin() + 8, frame.Frame().end());
    hostfuzz::AppendRecord(input, static_cast<uint32_t>(wire::kOpOf<Request>), body);
}

bool Write(const std::string& directory, const std::string& name, const std::vector<uint8_t>& input) {
    std::ofstream out(directory + "/" + name + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    return static_cast<bool>(out);
}

// Sets only the kind and the length; for a write, the bytes themselves go in the request's
// inputData, and the length must match them.
wire::BufferRef Inline(uint32_t length) { return {static_cast<uint32_t>(qtr5host::BufferKind::Inline), 0, 0, length}; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host_corpus_writer <directory>\n");
        return 2;
    }
    std::string directory = argv[1];
    bool ok = true;
// Write stands left of && so that it runs even after an earlier failure.
#define QTR5_SEED(name)                                       \
    {                                                         \
        std::vector<uint8_t> input;                           \
        Add(&input, wire::name{});                            \
        ok = Write(directory, "request-" #name, input) && ok; \
    }
    // One file per listed request, so a new request gets its seed when the corpus is next written.
    // The zero fields are those of value initialization; the entry still adjusts them before
    // sending.
    QTR5_REQUESTS(QTR5_SEED)
#undef QTR5_SEED

    std::vector<uint8_t> event;
    // The sessions name handles by expected value: each input runs as a new process, whose first
    // handle is 4 and next one 8. The access mask is the full set of event rights.
    Add(&event, wire::CreateEvent{1, 0, 0x001F0003, u""});
    Add(&event, wire::SetEvent{4});
    Add(&event, wire::Wait{{4}, 0, 0, 0});
    Add(&event, wire::Duplicate{4, 0x10000000, 0});
    // Signals the event through 4 and waits on 8, the duplicate made just before, so the wait can
    // succeed at once.
    Add(&event, wire::SignalAndWait{4, 8, 0, 0});
    ok = Write(directory, "session-event", event) && ok;

    std::vector<uint8_t> echo;
    Add(&echo, wire::CreateFile{u"", 0xC0000000, 3, 0});
    // The request ID stays zero here; the entry gives each such request a fresh one.
    wire::DeviceIo write{
        4, static_cast<uint32_t>(qtr5host::IoMajor::Write), 0, 0, 0, 0, 0, Inline(5), {'h', 'e', 'l', 'l', 'o'}, {}};
    Add(&echo, write);
    wire::DeviceIo read{4, static_cast<uint32_t>(qtr5host::IoMajor::Read), 0, 0, 0, 0, 0, {}, {}, Inline(16)};
    Add(&echo, read);
    Add(&echo, wire::CancelIo{4, 0});
    ok = Write(directory, "session-echo", echo) && ok;

    std::vector<uint8_t> shared;
    Add(&shared, wire::CreateFile{u"", 0xC0000000, 3, 0});
    // The size equals the 64 KiB memfd that the entry attaches to this record.
    Add(&shared, wire::RegisterRegion{0, 65536});
    // Takes 4096 bytes from the start of region 1, the ID expected for the first registered
    // region, which is also the one unregistered at the end.
    wire::DeviceIo fromRegion{4,  static_cast<uint32_t>(qtr5host::IoMajor::Write),
                              0,  0,
                              0,  0,
                              0,  {static_cast<uint32_t>(qtr5host::BufferKind::Region), 1, 0, 4096},
                              {}, {}};
    Add(&shared, fromRegion);
    Add(&shared, wire::UnregisterRegion{1});
    ok = Write(directory, "session-shared-memory", shared) && ok;

    std::vector<uint8_t> registry;
    Add(&registry, wire::RegCreateKey{0x80000001, u"Software\\qtr5fuzz", 1, 0x000F003F});
    // Type 4 is REG_DWORD, so the four little-endian bytes hold the value 1.
    Add(&registry, wire::RegSetValue{4, u"value", 4, {1, 0, 0, 0}});
    Add(&registry, wire::RegQueryValue{4, u"value", 4});
    Add(&registry, wire::RegEnumValue{4, 0, 16});
    Add(&registry, wire::RegQueryInfo{4});
    Add(&registry, wire::RegNotify{4, 1, 0xF, 0});
    // Removes the key again, because the same host goes on to serve later inputs.
    Add(&registry, wire::RegDeleteKey{0x80000001, u"Software\\qtr5fuzz"});
    ok = Write(directory, "session-registry", registry) && ok;
    return ok ? 0 : 1;
}
