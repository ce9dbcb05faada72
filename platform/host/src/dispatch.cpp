// The request table: indexed by the request code, as QTR5_REQUESTS numbers
// the requests, one entry per request that decodes its body whole and calls
// its handler.
#include "host_impl.h"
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

}  // namespace

Writer Dispatch(Host::Impl& host, Caller& caller, const std::vector<uint8_t>& body) {
    Reader in(body);
    uint32_t code = in.U32();
    if (in.failed() || code == 0 || code >= std::size(kTable)) return ReplyFrame(kErrInvalidFunction, wire::Nothing{});
    return kTable[code](host, caller, in);
}

}  // namespace qtr5host
