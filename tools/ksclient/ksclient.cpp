/*
 * Turns the callback-style request path into a blocking call, and packs a pin's connection and
 * format into a name that can be opened relative to its filter. The two functions share no state.
 * A client creates the pin by name first, then sends it requests.
 */
#include "ksclient.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace ksclient {

NTSTATUS Control(const std::shared_ptr<simkm::io::UserFile>& file, ULONG code, const void* input, ULONG inputLength,
                 void* output, ULONG outputLength, ULONG_PTR* information) {
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
    };
    // Shared with the callback, so the lock and condition live until both sides have let go of
    // them.
    auto wait = std::make_shared<Wait>();
    simkm::io::Send(file, IRP_MJ_DEVICE_CONTROL, code, {const_cast<void*>(input), inputLength}, {output, outputLength},
                    0, 0, [wait](NTSTATUS status, ULONG_PTR info) {
                        std::lock_guard<std::mutex> g(wait->lock);
                        wait->status = status;
                        wait->information = info;
                        wait->finished = true;
                        wait->done.notify_all();
                    });
    std::unique_lock<std::mutex> g(wait->lock);
    // A request that finished before this point does not wait; there is no time-out.
    wait->done.wait(g, [&] { return wait->finished; });
    if (information) *information = wait->information;
    return wait->status;
}

std::u16string PinCreateName(ULONG pinId, ULONG interfaceId, const void* format, ULONG formatLength) {
    KSPIN_CONNECT connect = {};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = interfaceId;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pinId;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    // The spare zero byte rounds odd sizes up: 137 bytes give 138 / 2 = 69 characters, 136 give
    // 68.
    std::vector<UCHAR> bytes(sizeof(connect) + formatLength + 1);  // whole WCHARs
    memcpy(bytes.data(), &connect, sizeof(connect));
    memcpy(bytes.data() + sizeof(connect), format, formatLength);
    std::u16string name = std::u16string(KSSTRING_Pin) + u"\\";
    name.append(reinterpret_cast<const char16_t*>(bytes.data()), (sizeof(connect) + formatLength + 1) / 2);
    return name;
}

}  // namespace ksclient
