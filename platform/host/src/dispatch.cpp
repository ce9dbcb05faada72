// The request table: indexed by the request code, as QTR5_REQUESTS numbers
// the requests, one entry per request that decodes its body whole and calls
// its handler.
#include "host_impl.h"
#include "security.h"
#include "win32_errors.h"

#include <iterator>

namespace qtr5host {

namespace {

using Serve = Writer (*)(Host::Impl& host, Caller& caller, Reader& body);

// A request with a field missing or bytes left over is refused whole.
template <class Request>
Writer ServeRequest(Host::Impl& host, Caller& caller, Reader& body) {
    Request request{};
    typename Request::Reply reply{};
    uint32_t error = DecodeAll(body, &request) ? Handle(host, caller, request, reply) : kErrInvalidParameter;
    return ReplyFrame(error, reply);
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

Writer Dispatch(Host::Impl& host, Caller& caller, const std::vector<uint8_t>& body) {
    Reader in(body);
    uint32_t code = in.U32();
    if (in.failed() || code == 0 || code >= std::size(kTable)) return ReplyFrame(kErrInvalidFunction, wire::Nothing{});
    if (!OpenToOtherUsers(static_cast<Op>(code)) && !IsAdministrator(*caller.process))
        return ReplyFrame(kErrAccessDenied, wire::Nothing{});
    return kTable[code](host, caller, in);
}

}  // namespace qtr5host
