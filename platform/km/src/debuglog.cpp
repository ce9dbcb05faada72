// The machine's debug log: a bounded ring of lines guarded by one mutex. It is
// the machine's own component, so it may block briefly even at raised IRQL.
#include <simkm/debuglog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace simkm::debuglog {
namespace {

constexpr size_t kMaxLines = 20000;

struct Log {
    std::mutex lock;
    std::deque<std::string> lines;
};

Log& TheLog() {
    static Log* log = new Log;  // never destroyed: threads may print during exit
    return *log;
}

bool EchoFromEnvironment() {
    const char* value = std::getenv("QTR5_DEBUG_ECHO");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// QTR5_DEBUG_ECHO=1 echoes whatever SetEcho says, so a developer can watch a
// test that boots its machine without echo.
const bool kEchoFromEnvironment = EchoFromEnvironment();
std::atomic<bool> echoRequested{false};

bool Echo() { return kEchoFromEnvironment || echoRequested.load(std::memory_order_relaxed); }

}  // namespace

std::vector<std::string> Lines() {
    Log& log = TheLog();
    std::lock_guard<std::mutex> guard(log.lock);
    return {log.lines.begin(), log.lines.end()};
}

bool Contains(std::string_view text) { return Count(text) != 0; }

size_t Count(std::string_view text) {
    Log& log = TheLog();
    std::lock_guard<std::mutex> guard(log.lock);
    size_t count = 0;
    for (const std::string& line : log.lines) {
        if (line.find(text) != std::string::npos) count++;
    }
    return count;
}

void Clear() {
    Log& log = TheLog();
    std::lock_guard<std::mutex> guard(log.lock);
    log.lines.clear();
}

void Append(std::string_view line) {
    Log& log = TheLog();
    {
        std::lock_guard<std::mutex> guard(log.lock);
        if (log.lines.size() >= kMaxLines) log.lines.pop_front();
        log.lines.emplace_back(line);
    }
    if (Echo()) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
}

void SetEcho(bool toStandardError) { echoRequested.store(toStandardError, std::memory_order_relaxed); }

}  // namespace simkm::debuglog
