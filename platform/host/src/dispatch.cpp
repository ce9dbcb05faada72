// The request table: indexed by the request code, as QTR5_REQUESTS numbers
// the requests, one entry per request that decodes its body whole and calls
// its handler.
#include "host_impl.h"
#include "security.h"
#include "win32_errors.h"

#include <iterator>
#include <optional>
#include <type_traits>

namespace qtr5host {

namespace {

using Serve = std::optional<Writer> (*)(Host::Impl& host, Caller& caller, Reader& body, bool allowed);

// A request with a field missing or bytes left over is refused whole. One
// that is never answered is refused through its push, when it decodes far
// enough to name its request.
template <class Request>
std::optional<Writer> ServeRequest(Host::Impl& host, Caller& caller, Reader& body, bool allowed) {
    Request request{};
    typename Request::Reply reply{};
    bool decoded = DecodeAll(body, &request);
    uint32_t error = !allowed  ? kErrAccessDenied
                     : decoded ? Handle(host, caller, request, reply)
                               : kErrInvalidParameter;
    if constexpr (std::is_same_v<typename Request::Reply, wire::NoReply>) {
        if (error && decoded) Refuse(host, caller, request, error);
        return std::nullopt;
    } else {
        return ReplyFrame(error, reply);
    }
}

constexpr Serve kTable[] = {nullptr,  // no request has code 0
#define QTR5_ENTRY(name) &ServeRequest<wire::name>,
                            QTR5_REQUESTS(QTR5_ENTRY)
#undef QTR5_ENTRY
};
static_assert(std::size(kTable) == static_cast<size_t>(Op::End));

// What a process of another user may ask: requests on its own handles, and
// opens of objects whose descriptors say who may have them. The registry, the
// devices, the service manager and the event log carry no descriptors here,
// so they grant other users nothing; a request added later is refused to
// them until it is listed. Window messages are left out too: their numbers are
// one table of the machine's, which another user could fill.
bool OpenToOtherUsers(Op op) {
    switch (op) {
    case Op::HelloProcess:
    case Op::HelloThread:
    case Op::Ping:
    case Op::Close:
    case Op::Duplicate:
    case Op::CreateEvent:
    case Op::OpenEvent:
    case Op::SetEvent:
    case Op::ResetEvent:
    case Op::PulseEvent:
    case Op::CreateMutex:
    case Op::CreateMutexEx:
    case Op::OpenMutex:
    case Op::ReleaseMutex:
    case Op::CreateSemaphore:
    case Op::OpenSemaphore:
    case Op::ReleaseSemaphore:
    case Op::Wait:
    case Op::SignalAndWait:
    case Op::CreateThread:
    case Op::ExitThread:
    case Op::GetExitCode:
    case Op::OpenProcess:
    case Op::AlertThread:
    case Op::PipeCreate:
    case Op::PipeOpen:
    case Op::PipeConnect:
    case Op::PipeDisconnect:
    case Op::PipeWait:
    case Op::PipeRead:
    case Op::PipeWrite:
    case Op::PipeSetMode:
    case Op::PipeInfo:
    case Op::SetSecurity:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<Writer> Dispatch(Host::Impl& host, Caller& caller, const std::vector<uint8_t>& body) {
    Reader in(body);
    uint32_t code = in.U32();
    if (in.failed() || code == 0 || code >= std::size(kTable)) return ReplyFrame(kErrInvalidFunction, wire::Nothing{});
    bool allowed = OpenToOtherUsers(static_cast<Op>(code)) || IsAdministrator(*caller.process);
    return kTable[code](host, caller, in, allowed);
}

}  // namespace qtr5host
