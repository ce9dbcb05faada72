// Inside the host: its state and the request handlers, one file per service.
#pragma once

#include <wdm.h>

#include <simkm/machine.h>

#include <qtr5host/host.h>
#include <qtr5host/protocol.h>

#include "process.h"

#include <map>
#include <mutex>
#include <thread>

namespace qtr5host {

// One thread connection being served.
struct Conn {
    int fd = -1;
    int receivedFd = -1;  // a descriptor that came with the current request
    std::shared_ptr<Process> process;
    std::shared_ptr<ThreadCtx> thread;
};

struct Host::Impl {
    HostConfig config;
    std::string stateDir;
    int lockFd = -1;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    bool running = false;
    bool booted = false;
    std::thread acceptThread;

    std::mutex lock;  // processes, connections, messages
    std::map<uint32_t, std::shared_ptr<Process>> processes;
    std::map<int, std::thread> connections;  // by socket
    std::vector<int> finished;               // sockets whose threads ended
    std::map<std::u16string, uint32_t> messages;  // "<session>:<NAME>"
    uint32_t nextMessage = 0xC000;

    Namespace names;
    std::vector<PDRIVER_OBJECT> drivers;

    void AcceptLoop();
    void Serve(int fd);
    void ServeThread(Conn& c, FrameReader& reader);
    void EndProcess(const std::shared_ptr<Process>& p);
    void ReapFinished();

    // Handles.
    uint64_t InsertNew(Process& p, std::shared_ptr<Object> o, uint32_t access);  // counts the handle
    uint64_t InsertCounted(Process& p, std::shared_ptr<Object> o, uint32_t access);
    uint32_t CloseHandle(Process& p, uint64_t handle);
    void ReleaseEntry(HandleEntry& e);
    // Looks up a handle of the wanted type (or any when type is Other) and
    // checks that it grants every bit of access; answers a Win32 error.
    uint32_t Resolve(Process& p, uint64_t handle, ObjectType type, uint32_t access, HandleEntry* e);
};

// Handlers: each reads its request and writes its reply payload, answering
// the Win32 error of the reply.
using Handler = uint32_t (*)(Host::Impl& h, Conn& c, Reader& r, Writer& w);
uint32_t HandleSync(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);
uint32_t HandleRegistry(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);
uint32_t HandleDevices(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);
// Pipes, the service manager, the event log and object security.
uint32_t HandleServices(Host::Impl& h, Conn& c, Op op, Reader& r, Writer& w, bool* known);

// The service manager knows the processes it started by their Unix pid: such
// a process is the service's (LocalSystem) when it says hello.
void AttachServiceProcess(Host::Impl& h, Process& process, uint32_t unixPid);
// At host stop: service processes still running are killed and reaped.
void EndServiceProcesses();

// Cancels the overlapped requests a process still has outstanding.
void CancelProcessIo(uint32_t processId);

// Registry roots and their kernel paths.
bool PredefinedKeyPath(uint64_t handle, std::u16string* path);
void PrepareRegistryRoots();


}  // namespace qtr5host
