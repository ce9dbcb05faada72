// Processes, their handle tables and the object namespace.
#include "process.h"
#include <simkm/casefold.h>

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <qtr5host/protocol.h>

namespace qtr5host {

namespace {

// Handles of 128 incarnations, 4 million of each, stay below 2^31.
constexpr uint32_t kIncarnations = 128;
constexpr unsigned kIncarnationShift = 24;

}  // namespace

// Keeps a process's handles, threads and shared regions in tables behind one lock, and maps full
// object names to live objects. Lookups hand out shared pointers, so what was found outlives a
// removal on another thread. The handle count that decides when a name goes is guarded by the
// namespace's own lock, so putting an entry in a process table or taking one out doesn't change
// it. Pushes use a separate lock, which keeps a slow send from blocking the tables.
Region::~Region() {
    if (hostBase) munmap(hostBase, size);
}

Process::Process(uint32_t id, uint32_t session, uint32_t incarnation)
    : id(id),
      session(session),
      object(std::make_shared<EndingObject>(ObjectType::Process, id)),
      nextHandle_((static_cast<uint64_t>(incarnation % kIncarnations) << kIncarnationShift) + 4) {
    pushWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Process::~Process() {
    if (pushSocket >= 0) ::close(pushSocket);
    if (pushWake >= 0) ::close(pushWake);
}

void Process::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    // Their serving threads see the end at their next read or reply.
    for (auto& thread : threads_) ::shutdown(thread->connection, SHUT_RDWR);
}

uint64_t Process::Insert(std::shared_ptr<Object> object, uint32_t access) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return 0;
    uint64_t handle = nextHandle_;
    nextHandle_ += 4;
    handles_[handle] = HandleEntry{std::move(object), access};
    return handle;
}

bool Process::Lookup(uint64_t handle, HandleEntry* entry) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    *entry = it->second;
    return true;
}

bool Process::Remove(uint64_t handle, HandleEntry* entry) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    *entry = std::move(it->second);
    handles_.erase(it);
    return true;
}

std::vector<HandleEntry> Process::RemoveAll() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<HandleEntry> all;
    for (auto& [handle, entry] : handles_) all.push_back(std::move(entry));
    handles_.clear();
    return all;
}

size_t Process::HandleCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return handles_.size();
}

bool Process::AddOverlapped(uint64_t requestId, std::shared_ptr<Overlapped> record) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return false;
    return overlapped_.emplace(requestId, std::move(record)).second;
}

std::shared_ptr<Overlapped> Process::FindOverlapped(uint64_t requestId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = overlapped_.find(requestId);
    return it == overlapped_.end() ? nullptr : it->second;
}

std::shared_ptr<Overlapped> Process::TakeOverlapped(uint64_t requestId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = overlapped_.find(requestId);
    if (it == overlapped_.end()) return nullptr;
    auto record = std::move(it->second);
    overlapped_.erase(it);
    return record;
}

std::vector<std::shared_ptr<Overlapped>> Process::TakeAllOverlapped() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<Overlapped>> all;
    for (auto& [id, record] : overlapped_) all.push_back(std::move(record));
    overlapped_.clear();
    return all;
}

void Process::MarkEarlyCancel(uint64_t requestId) {
    std::lock_guard<std::mutex> guard(lock_);
    if (earlyCancels_.size() == kEarlyCancels) earlyCancels_.pop_front();
    earlyCancels_.push_back(requestId);
}

bool Process::TakeEarlyCancel(uint64_t requestId) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = earlyCancels_.begin(); it != earlyCancels_.end(); ++it) {
        if (*it != requestId) continue;
        earlyCancels_.erase(it);
        return true;
    }
    return false;
}

bool Process::AddThread(const std::shared_ptr<ThreadCtx>& thread) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return false;
    threads_.push_back(thread);
    return true;
}

void Process::RemoveThread(const ThreadCtx* thread) {
    std::lock_guard<std::mutex> guard(lock_);
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [&](const std::shared_ptr<ThreadCtx>& t) { return t.get() == thread; }),
                   threads_.end());
}

std::shared_ptr<ThreadCtx> Process::FindThread(uint32_t threadId) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& thread : threads_)
        if (thread->threadId == threadId) return thread;
    return nullptr;
}

std::vector<std::shared_ptr<ThreadCtx>> Process::Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
}

void Process::AddThreadObject(const std::shared_ptr<EndingObject>& t) {
    std::lock_guard<std::mutex> guard(lock_);
    threadObjects_.push_back(t);
}

std::vector<std::shared_ptr<EndingObject>> Process::ThreadObjects() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<EndingObject>> out;
    for (auto& weak : threadObjects_)
        if (auto thread = weak.lock()) out.push_back(thread);
    return out;
}

uint32_t Process::AddRegion(std::shared_ptr<Region> region) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return 0;
    uint32_t id = nextRegion_++;
    regions_[id] = std::move(region);
    return id;
}

std::shared_ptr<Region> Process::FindRegion(uint32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = regions_.find(id);
    return it == regions_.end() ? nullptr : it->second;
}

void Process::RemoveRegion(uint32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    regions_.erase(id);
}

bool Process::Push(const std::vector<uint8_t>& frame, const std::function<void()>& beforeSend) {
    // Never called under the dispatcher lock: beforeSend may take it.
    std::lock_guard<std::mutex> guard(pushLock_);
    if (pushSocket < 0 || ended || pushFailed_) return false;
    pushesAnnounced_.fetch_add(1, std::memory_order_acq_rel);
    gPushesSent.fetch_add(1, std::memory_order_relaxed);
    if (beforeSend) beforeSend();
    bool wasWaiting = !pushQueue_.empty();
    pushQueue_.push_back(frame);
    pushQueued_ += frame.size();
    if (!FlushLocked()) return false;
    if (pushQueued_ > pushLimit) {
        // It stopped reading: its connection ends, and with it the process.
        pushFailed_ = true;
        ::shutdown(pushSocket, SHUT_RDWR);
        return false;
    }
    if (!wasWaiting && !pushQueue_.empty()) {
        uint64_t one = 1;
        (void)!::write(pushWake, &one, sizeof one);
    }
    return true;
}

bool Process::FlushPushes() {
    std::lock_guard<std::mutex> guard(pushLock_);
    return FlushLocked();
}

bool Process::PushesWaiting() {
    std::lock_guard<std::mutex> guard(pushLock_);
    return !pushQueue_.empty();
}

bool Process::FlushLocked() {
    while (!pushFailed_ && !pushQueue_.empty()) {
        const std::vector<uint8_t>& frame = pushQueue_.front();
        ssize_t sent =
            ::send(pushSocket, frame.data() + pushSent_, frame.size() - pushSent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (sent <= 0) {
            pushFailed_ = true;
            break;
        }
        pushSent_ += static_cast<size_t>(sent);
        if (pushSent_ == frame.size()) {
            pushQueued_ -= frame.size();
            pushQueue_.pop_front();
            pushSent_ = 0;
        }
    }
    return !pushFailed_;
}

bool Namespace::FullName(const std::u16string& name, uint32_t session, std::u16string* full) {
    if (name.empty() || name.size() > 260) return false;
    std::u16string rest = name;
    bool global = false;
    auto startsWith = [&](const char16_t* prefix) {
        const std::u16string_view start(prefix);
        return rest.size() >= start.size() &&
               simkm::EqualNoCase(std::u16string_view(rest).substr(0, start.size()), start);
    };
    if (startsWith(u"Global\\")) {
        global = true;
        rest = rest.substr(7);
    } else if (startsWith(u"Local\\")) {
        rest = rest.substr(6);
    }
    // The name itself compares with its case, as Win32 object names do.
    if (rest.empty() || rest.find(u'\\') != std::u16string::npos) return false;
    if (global) {
        *full = u"\\BaseNamedObjects\\" + rest;
    } else {
        std::string number = std::to_string(session);
        *full = u"\\Sessions\\" + std::u16string(number.begin(), number.end()) + u"\\BaseNamedObjects\\" + rest;
    }
    return true;
}

std::shared_ptr<Object> Namespace::Find(const std::u16string& full) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = names_.find(full);
    if (it == names_.end()) return nullptr;
    auto object = it->second.lock();
    if (!object || object->handleCount == 0) return nullptr;
    ++object->handleCount;  // the caller is about to insert a handle
    return object;
}

std::shared_ptr<Object> Namespace::InsertOrFind(const std::u16string& full, std::shared_ptr<Object> created,
                                                bool* existing, bool mayCreate) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = names_.find(full);
    if (it != names_.end()) {
        auto object = it->second.lock();
        if (object && object->handleCount > 0) {
            ++object->handleCount;
            *existing = true;
            return object;
        }
    }
    *existing = false;
    if (!mayCreate) return nullptr;
    created->name = full;
    created->handleCount = 1;
    names_[full] = created;
    return created;
}

void Namespace::AddHandle(Object* object) {
    std::lock_guard<std::mutex> guard(lock_);
    ++object->handleCount;
}

bool Namespace::DropHandle(Object* object) {
    std::lock_guard<std::mutex> guard(lock_);
    if (--object->handleCount > 0) return false;
    if (!object->name.empty()) {
        auto it = names_.find(object->name);
        if (it != names_.end() && it->second.lock().get() == object) names_.erase(it);
    }
    return true;
}

}  // namespace qtr5host
