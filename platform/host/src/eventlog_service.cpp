// The event log: sources and their entries, kept in a readable file of the
// state folder, one entry a line (time, source, type, category, event ID and
// the strings, tab-separated; tabs, newlines and backslashes in the text are
// escaped).
#include "host_impl.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <winfmt.h>

namespace qtr5host {

namespace {

constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrCantWrite = 1013;
constexpr uint32_t kMaxStrings = 64;

class EventSource : public Object {
public:
    explicit EventSource(std::u16string source) : Object(ObjectType::Other), source(std::move(source)) {}
    const std::u16string source;
};

const char* TypeName(uint32_t type) {
    switch (type) {
        case 0x0000: return "Success";
        case 0x0001: return "Error";
        case 0x0002: return "Warning";
        case 0x0004: return "Information";
        case 0x0008: return "AuditSuccess";
        case 0x0010: return "AuditFailure";
        default: return nullptr;
    }
}

std::string Escaped(const std::u16string& text) {
    std::string utf8 = winfmt::Utf16ToUtf8(text.c_str()), out;
    for (char ch : utf8) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else out += ch;
    }
    return out;
}

std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}

uint32_t Append(const std::string& stateDir, const std::string& line) {
    std::lock_guard<std::mutex> g(LogLock());
    std::string path = stateDir + "/" + kEventLogName;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kErrCantWrite;
    bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return whole ? 0 : kErrCantWrite;
}

uint32_t Report(Host::Impl& h, Conn& c, Reader& r) {
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, r.U64(), ObjectType::Other, 0, &e);
    auto source = err ? nullptr : std::dynamic_pointer_cast<EventSource>(e.object);
    uint32_t type = r.U32(), category = r.U32(), eventId = r.U32(), count = r.U32();
    if (err) return err;
    if (!source) return kErrInvalidHandle;
    if (r.failed() || count > kMaxStrings || !TypeName(type)) return kErrInvalidParameter;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + "\t" + Escaped(source->source) + "\t" + TypeName(type) + "\t" +
                       std::to_string(category) + "\t" + std::to_string(eventId);
    for (uint32_t i = 0; i < count; ++i) line += "\t" + Escaped(r.Str());
    if (r.failed()) return kErrInvalidParameter;
    return Append(h.stateDir, line + "\n");
}

}  // namespace

uint32_t HandleEventLog(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known) {
    *known = true;
    switch (op) {
        case Op::EventSourceOpen: {
            std::u16string source = r.Str();
            if (r.failed() || source.empty() || source.size() > 256) return kErrInvalidParameter;
            w.U64(h.InsertNew(*c.process, std::make_shared<EventSource>(source), 0x001F0003));
            return 0;
        }
        case Op::EventReport:
            return Report(h, c, r);
        default:
            *known = false;
            return 0;
    }
}

}  // namespace qtr5host
