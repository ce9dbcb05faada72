// Inside the host: its state, and the handlers of the requests (one per
// request, in a file per service) that dispatch.cpp calls through its table.
#pragma once

#include <wdm.h>

#include <simkm/machine.h>

#include <qtr5host/host.h>
#include <qtr5host/codec.h>
#include <qtr5host/protocol.h>

#include "process.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qtr5host {

// Who asks: the thread connection a request came on.
struct Caller {
    int socket = -1;
    int receivedFd = -1;  // a descriptor that came with the current request
    std::shared_ptr<Process> process;
    std::shared_ptr<ThreadCtx> thread;
    // Hands over the descriptor that came with the request (-1: none).
    int TakeDescriptor() {
        int fd = receivedFd;
        receivedFd = -1;
        return fd;
    }
};

struct Host::Impl {
    HostConfig config;
    std::string stateDir;
    int lockFd = -1;
    // A listening socket and the socket file it made.
    struct Door {
        int fd = -1;
        std::string socketPath;
        dev_t device = 0;
        ino_t inode = 0;
        bool Open(const std::string& folder, bool forEveryone, std::string* error);
        void Close();
    };
    Door door;        // in the state folder, for the host's own user
    Door publicDoor;  // in HostConfig::publicDir, for every local user
    int stopPipe[2] = {-1, -1};
    bool running = false;
    bool booted = false;
    std::thread acceptThread;

    int reapEvent = -1;  // counts connections that finished

    struct Connection {
        std::thread thread;
        pid_t peer = 0;
    };
    std::mutex lock;  // processes, connections, messages
    std::map<uint32_t, std::shared_ptr<Process>> processes;
    std::map<int, Connection> connections;  // by socket
    std::map<pid_t, unsigned> connectionsOfPeer;
    std::vector<int> finished;                    // sockets whose threads ended
    std::map<std::u16string, uint32_t> messages;  // "<session>:<NAME>"
    uint32_t nextMessage = 0xC000;

    Namespace names;
    std::vector<PDRIVER_OBJECT> drivers;

    // Serving (connections.cpp).
    bool Listen(std::string* error);
    void StopListening();
    void StopReaping();
    void AcceptLoop();
    void Admit(int fd, bool fromPublicDoor);
    void Serve(int fd, const struct ucred& peer);
    void ServeProcess(int fd, const struct ucred& peer, Reader& hello);
    void CarryPushes(int fd, Process& process);
    void ServeThreadConnection(int fd, const struct ucred& peer, Reader& hello, FrameReader& reader);
    void ServeThread(Caller& caller, FrameReader& reader);
    void EndProcess(const std::shared_ptr<Process>& process);
    void ReapFinished();

    // Handles. InsertNew counts a handle of the object; both answer 0 (and
    // let the handle go) once the process has ended.
    uint64_t InsertNew(Process& process, std::shared_ptr<Object> object, uint32_t access);
    uint64_t InsertCounted(Process& process, std::shared_ptr<Object> object, uint32_t access);
    uint32_t CloseHandle(Process& process, uint64_t handle);
    void ReleaseEntry(HandleEntry& entry);
    // Looks up a handle of the wanted type (or any when type is Other) and
    // checks that it grants every bit of access; answers a Win32 error.
    uint32_t Resolve(Process& process, uint64_t handle, ObjectType type, uint32_t access, HandleEntry* entry);
    // The same, answering the object as its class.
    template <class T>
    uint32_t ResolveAs(Process& process, uint64_t handle, ObjectType type, uint32_t access,
                       std::shared_ptr<T>* object) {
        HandleEntry entry;
        uint32_t error = Resolve(process, handle, type, access, &entry);
        if (!error) *object = std::static_pointer_cast<T>(entry.object);
        return error;
    }
};

// The handlers, one per request: each answers the Win32 error of its reply
// and fills in the reply's fields.
#define QTR5_DECLARE_HANDLER(name) \
    uint32_t Handle(Host::Impl& host, Caller& caller, const wire::name& request, wire::name::Reply& reply);
QTR5_REQUESTS(QTR5_DECLARE_HANDLER)
#undef QTR5_DECLARE_HANDLER
// What ends a request that is not answered when it is refused.
void Refuse(Host::Impl& host, Caller& caller, const wire::PostDeviceIo& request, uint32_t error);

// The service manager knows the processes it started by their Unix pid: such
// a process is the service's (LocalSystem) when it says hello.
void AttachServiceProcess(Host::Impl& host, Process& process, uint32_t unixPid);
// At host stop: service processes still running are killed and reaped.
void EndServiceProcesses();

// The windows of a process go with it, and the senders waiting on them are
// answered; a host's window station goes with the host.
void DropProcessWindows(Host::Impl& host, const Process& process);
void DropWindowStation(const Host::Impl& host);

// Serves one request frame's body through the table: answers the reply frame.
// The reply to send, or none for a request that is not answered.
std::optional<Writer> Dispatch(Host::Impl& host, Caller& caller, const std::vector<uint8_t>& body);

// Cancels the overlapped requests a process still has outstanding and drops
// their records.
void CancelProcessIo(Process& process);

// Registry roots and their kernel paths; HKEY_CURRENT_USER is the caller's.
bool PredefinedKeyPath(uint64_t handle, uint32_t user, std::u16string* path);
void PrepareRegistryRoots();

}  // namespace qtr5host
