// A client that speaks the wire protocol itself, for tests that send what the
// user-mode layer never would.
#pragma once

#include <qtr5host/codec.h>
#include <qtr5host/protocol.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace qtr5test {

// Connects to the socket; -1 when nobody listens.
int ConnectTo(const std::string& socketPath);

// Sends a frame (with fd attached when >= 0) and answers the reply's error,
// or -1 when the host hung up instead of answering.
long Exchange(int socket, qtr5host::Writer& request, std::vector<uint8_t>* reply = nullptr, int fd = -1);

// Sends a request and answers the reply's error (or -1), with its fields in
// *reply when it has them.
template <class Request>
long Call(int socket, const Request& request, typename Request::Reply* reply = nullptr, int fd = -1) {
    qtr5host::Writer frame = qtr5host::RequestFrame(request);
    std::vector<uint8_t> body;
    long error = Exchange(socket, frame, &body, fd);
    if (error >= 0 && reply) {
        qtr5host::Reader in(body);
        in.U32();
        qtr5host::DecodeAll(in, reply);
    }
    return error;
}

// True when the host closes the connection (within a generous time-out)
// instead of answering or waiting for more.
bool HostHangsUp(int socket);

// Says a process connection's hello; answers the reply's error (or -1) and
// the process's id and token.
long HelloProcess(int socket, uint32_t* id = nullptr, uint64_t* token = nullptr);

// Whether a new process connection's hello is answered (within a second of
// connecting, or at once when the connection is refused).
bool HelloAnswered(const std::string& socketPath);

// A process connection and one thread connection of it.
class RawProcess {
public:
    explicit RawProcess(const std::string& socketPath);
    ~RawProcess();
    RawProcess(const RawProcess&) = delete;
    RawProcess& operator=(const RawProcess&) = delete;
    bool connected() const { return thread >= 0; }
    void CloseProcessConnection();

    int process = -1;  // pushes arrive here
    int thread = -1;   // requests go here
    uint32_t id = 0;
    uint64_t token = 0;
};

}  // namespace qtr5test
