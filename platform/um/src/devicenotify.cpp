// Device-change notifications: windows registered for an interface class get
// WM_DEVICECHANGE (sent, as Windows does) when an interface of the class
// arrives or goes. The host pushes every change to a process with a
// registration; the registrations themselves are the process's.
#include "user_private.h"

#include <dbt.h>

#include <algorithm>

using namespace qtr5um;
using namespace qtr5um::user;

namespace {

// One call of RegisterDeviceNotificationW. The map owns it from there until it is unregistered;
// with allClasses set, classGuid plays no part in matching.
struct Registration {
    HWND window;
    GUID classGuid;
    bool allClasses;
};

std::mutex& RegistrationsLock() {
    static std::mutex m;
    return m;
}
// By the handle handed out (the registration's own address).
std::map<HDEVNOTIFY, Registration*>& Registrations() {
    // Allocated once and not destroyed, so a change arriving during process exit still finds a
    // valid map.
    static auto* m = new std::map<HDEVNOTIFY, Registration*>;
    return *m;
}

// The broadcast as WM_DEVICECHANGE's lParam points at it, name included.
std::vector<uint8_t> Broadcast(const GUID& classGuid, const std::u16string& path) {
    // The structure already contains one character of the name, so the size counts from the name's
    // offset: with the offset at 28, a path of 10 characters takes 28 + 22 = 50 bytes. For an
    // empty path that is 30, less than the padded structure, hence the max below.
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
    std::vector<uint8_t> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)), 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
    b->dbcc_size = static_cast<DWORD>(size);
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = classGuid;
    memcpy(b->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return bytes;
}

}  // namespace

namespace qtr5um::user {

void OnDeviceChange(const wire::DeviceChange& change) {
    GUID classGuid;
    memcpy(&classGuid, change.classGuid.bytes, sizeof classGuid);
    // Windows are collected under the lock and served after it is released, so the queue locks are
    // not taken inside it. A window with several matching registrations is listed once and gets
    // one message.
    std::vector<HWND> targets;
    {
        std::lock_guard<std::mutex> g(RegistrationsLock());
        for (auto& [handle, r] : Registrations())
            if ((r->allClasses || IsEqualGUID(r->classGuid, classGuid)) &&
                std::find(targets.begin(), targets.end(), r->window) == targets.end())
                targets.push_back(r->window);
    }
    for (HWND hwnd : targets) {
        auto window = Find(hwnd);
        Queue* queue = window ? QueueOf(window->threadId, false) : nullptr;
        // A window that has gone since it registered, or whose thread has no queue, is passed
        // over.
        if (!queue) continue;
        auto sent = std::make_shared<SentMessage>();
        // The message owns its broadcast, because lParam points into these bytes. The payload must
        // be in place before the pointer is taken and must not be resized afterwards.
        sent->payload = Broadcast(classGuid, change.path);
        sent->msg = MakeMessage(hwnd, WM_DEVICECHANGE, change.arrived ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                reinterpret_cast<LPARAM>(sent->payload.data()));
        std::lock_guard<std::mutex> g(queue->lock);
        // Queued and signalled without waiting for the window's answer, so a slow recipient does
        // not hold up the others.
        queue->sent.push_back(sent);
        queue->wake.notify_all();
    }
}

}  // namespace qtr5um::user

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    HWND window = static_cast<HWND>(hRecipient);
    if (!filter || filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || (Flags & 0x3) != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!Find(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // The host is told before anything is recorded, so a failure leaves no registration to undo.
    if (!Invoke(wire::DeviceNotify{1})) return nullptr;
    auto* r = new Registration{window, filter->dbcc_classguid, (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0};
    std::lock_guard<std::mutex> g(RegistrationsLock());
    Registrations()[r] = r;
    return r;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    bool last;
    {
        std::lock_guard<std::mutex> g(RegistrationsLock());
        // The handle is looked up before it is used as a pointer, so an unknown or already
        // released one is merely compared and fails with ERROR_INVALID_HANDLE.
        auto it = Registrations().find(Handle);
        if (it == Registrations().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        delete it->second;
        Registrations().erase(it);
        last = Registrations().empty();
    }
    // Only when the last registration is gone is the host told to stop, and that call is made
    // outside the lock.
    if (last) CallForError(wire::DeviceNotify{0});
    return TRUE;
}
