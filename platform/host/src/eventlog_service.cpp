// The event log: sources and their entries, kept in a readable file of the
// state folder, one entry a line (time, source, type, category, event ID and
// the strings, tab-separated; tabs, newlines and backslashes in the text are
// escaped).
#include "host_impl.h"
#include "win32_errors.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <winfmt.h>

namespace qtr5host {

namespace {

constexpr uint32_t kMaxStrings = 64;
constexpr size_t kMaxSourceChars = 256;
constexpr uint32_t kSourceAccess = 0x001F0003;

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

}  // namespace

uint32_t Handle(Host::Impl& h, Caller& c, const wire::EventSourceOpen& request, wire::Handle& reply) {
    if (request.source.empty() || request.source.size() > kMaxSourceChars) return kErrInvalidParameter;
    reply.handle = h.InsertNew(*c.process, std::make_shared<EventSource>(request.source), kSourceAccess);
    return 0;
}

uint32_t Handle(Host::Impl& h, Caller& c, const wire::EventReport& request, wire::Nothing&) {
    HandleEntry e;
    uint32_t err = h.Resolve(*c.process, request.handle, ObjectType::Other, 0, &e);
    if (err) return err;
    auto source = std::dynamic_pointer_cast<EventSource>(e.object);
    if (!source) return kErrInvalidHandle;
    if (request.strings.size() > kMaxStrings || !TypeName(request.type)) return kErrInvalidParameter;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + "\t" + Escaped(source->source) + "\t" + TypeName(request.type) + "\t" +
                       std::to_string(request.category) + "\t" + std::to_string(request.eventId);
    for (const auto& text : request.strings) line += "\t" + Escaped(text);
    return Append(h.stateDir, line + "\n");
}

}  // namespace qtr5host
