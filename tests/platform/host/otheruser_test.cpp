// A process of another local user, come by the host's public door: it reaches
// what a security descriptor grants it and nothing else of the machine's own
// user: not beyond the DACL of a pipe or a mutex, not objects made with the
// default security, not new global or pipe names, not the registry, devices,
// services, the event log, the owner's processes or its state folder.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "echodriver.h"
#include "echopath.h"
#include "hosttest.h"

namespace {

constexpr DWORD kLong = 30000;
// The service pipe's kind of DACL: every authenticated user may connect, read and write.
constexpr const char16_t* kPipeSddl = u"D:P(A;;0x0012019F;;;AU)";
// The device mutex's: every authenticated user may wait and release.
constexpr const char16_t* kMutexSddl = u"D:P(A;;0x00100001;;;AU)";

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The names the owner gives its objects, shared with the child through its argument.
struct Names {
    std::string publicDir, stateDir, echoPath;
    uint32_t ownerProcess = 0;
    std::u16string Suffix() const { return Wide(std::to_string(ownerProcess)); }
    std::u16string Pipe() const { return u"\\\\.\\pipe\\qtr5otheruser-" + Suffix(); }
    std::u16string Mutex() const { return u"Global\\qtr5otheruser-mutex-" + Suffix(); }
    std::u16string GlobalEvent() const { return u"Global\\qtr5otheruser-event-" + Suffix(); }
    std::u16string SessionEvent() const { return u"qtr5otheruser-session-" + Suffix(); }
    std::string Encode() const {
        return publicDir + "|" + stateDir + "|" + echoPath + "|" + std::to_string(ownerProcess);
    }
    static Names Decode(const std::string& text) {
        Names names;
        std::vector<std::string> parts;
        size_t at = 0;
        for (size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1)
            parts.push_back(text.substr(at, bar - at));
        parts.push_back(text.substr(at));
        if (parts.size() != 4) return names;
        names.publicDir = parts[0];
        names.stateDir = parts[1];
        names.echoPath = parts[2];
        names.ownerProcess = static_cast<uint32_t>(std::stoul(parts[3]));
        return names;
    }
};

// One thing the other user tries: the Win32 error it ends with (0: it worked).
struct Attempt {
    const char* name;
    DWORD expected;
    std::function<DWORD(const Names&)> run;
};

DWORD ErrorOf(BOOL ok) { return ok ? 0 : GetLastError(); }
DWORD Opened(HANDLE handle) {
    DWORD error = handle == NULL || handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (!error) CloseHandle(handle);
    return error;
}
DWORD RegistryError(LSTATUS status, HKEY key) {
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return static_cast<DWORD>(status);
}

// Once the one instance listens again: the server takes one client at a time.
HANDLE OpenPipe(const Names& names, DWORD access) {
    WaitNamedPipeW(names.Pipe().c_str(), kLong);
    return CreateFileW(names.Pipe().c_str(), access, 0, NULL, OPEN_EXISTING, 0, NULL);
}

const std::vector<Attempt>& Attempts() {
    static const std::vector<Attempt> attempts = {
        {"a request on the pipe is served", 0,
         [](const Names& names) {
             char reply[16] = {};
             DWORD read = 0;
             BOOL ok =
                 CallNamedPipeW(names.Pipe().c_str(), const_cast<char*>("hello"), 5, reply, sizeof reply, &read, kLong);
             if (ok && std::string(reply, read) != "served") return static_cast<DWORD>(ERROR_INVALID_DATA);
             return ErrorOf(ok);
         }},
        {"the pipe opened to change its DACL", ERROR_ACCESS_DENIED,
         [](const Names& names) { return Opened(OpenPipe(names, GENERIC_READ | GENERIC_WRITE | WRITE_DAC)); }},
        {"the pipe opened to take its ownership", ERROR_ACCESS_DENIED,
         [](const Names& names) { return Opened(OpenPipe(names, GENERIC_READ | WRITE_OWNER)); }},
        {"the pipe's DACL set through a client's handle", ERROR_ACCESS_DENIED,
         [](const Names& names) {
             HANDLE pipe = OpenPipe(names, GENERIC_READ | GENERIC_WRITE);
             if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
             DWORD error = SetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, NULL, NULL);
             CloseHandle(pipe);
             return error;
         }},
        {"a pipe name of its own", ERROR_ACCESS_DENIED,
         [](const Names& names) {
             return Opened(CreateNamedPipeW((names.Pipe() + u"-its-own").c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                            1, 0, 0, 0, NULL));
         }},
        {"the mutex opened for what its DACL grants", 0,
         [](const Names& names) {
             return Opened(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, names.Mutex().c_str()));
         }},
        {"the mutex opened for more", ERROR_ACCESS_DENIED,
         [](const Names& names) { return Opened(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, names.Mutex().c_str())); }},
        {"the owner's event of default security", ERROR_ACCESS_DENIED,
         [](const Names& names) { return Opened(OpenEventW(SYNCHRONIZE, FALSE, names.GlobalEvent().c_str())); }},
        {"a new name in the global namespace", ERROR_ACCESS_DENIED,
         [](const Names& names) {
             return Opened(CreateEventW(NULL, TRUE, FALSE, (names.GlobalEvent() + u"-new").c_str()));
         }},
        {"the owner's session namespace", ERROR_FILE_NOT_FOUND,
         [](const Names& names) { return Opened(OpenEventW(SYNCHRONIZE, FALSE, names.SessionEvent().c_str())); }},
        {"objects of its own", 0,
         [](const Names& names) {
             return Opened(CreateEventW(NULL, TRUE, FALSE, (names.SessionEvent() + u"-its-own").c_str()));
         }},
        {"the owner's process", ERROR_ACCESS_DENIED,
         [](const Names& names) { return Opened(OpenProcess(SYNCHRONIZE, FALSE, names.ownerProcess)); }},
        {"the machine's registry", ERROR_ACCESS_DENIED,
         [](const Names&) {
             HKEY key = NULL;
             return RegistryError(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &key), key);
         }},
        {"the owner's registry", ERROR_ACCESS_DENIED,
         [](const Names&) {
             HKEY key = NULL;
             // The hive of root, whom the test runs as.
             return RegistryError(RegOpenKeyExW(HKEY_USERS, u"S-1-5-21-0-0-0-0", 0, KEY_READ, &key), key);
         }},
        {"a registry write", ERROR_ACCESS_DENIED,
         [](const Names&) {
             HKEY key = NULL;
             return RegistryError(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\qtr5otheruser", 0, NULL, 0, KEY_WRITE,
                                                  NULL, &key, NULL),
                                  key);
         }},
        {"a device", ERROR_ACCESS_DENIED,
         [](const Names& names) {
             std::u16string path = Wide(names.echoPath);
             return Opened(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL));
         }},
        {"the service manager", ERROR_ACCESS_DENIED,
         [](const Names&) {
             SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
             DWORD error = manager ? 0 : GetLastError();
             if (manager) CloseServiceHandle(manager);
             return error;
         }},
        {"the event log", ERROR_ACCESS_DENIED,
         [](const Names&) {
             HANDLE source = RegisterEventSourceW(NULL, u"qtr5otheruser");
             DWORD error = source ? 0 : GetLastError();
             if (source) DeregisterEventSource(source);
             return error;
         }},
        {"the owner's state folder", ERROR_ACCESS_DENIED,
         [](const Names& names) {
             int fd = ::open((names.stateDir + "/registry.db").c_str(), O_RDONLY | O_CLOEXEC);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0u : errno == EACCES ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : 1000u + errno;
         }},
    };
    return attempts;
}

// As another user, through the public door: every attempt, each compared
// with what it should end with; the number that did not.
QTR5_CHILD_SCENARIO(OtherUserAttempts) {
    Names names = Names::Decode(arg);
    setenv("QTR5_STATE_DIR", names.publicDir.c_str(), 1);
    if (!qtr5test::BecomeNobody()) return 99;
    int wrong = 0;
    for (const Attempt& attempt : Attempts()) {
        DWORD got = attempt.run(names);
        if (got == attempt.expected) continue;
        fprintf(stderr, "%s: ended with %u, not %u\n", attempt.name, static_cast<unsigned>(got),
                static_cast<unsigned>(attempt.expected));
        ++wrong;
    }
    return wrong;
}

using qtr5test::EchoPath;

HANDLE WithSddl(const char16_t* sddl, const std::function<HANDLE(SECURITY_ATTRIBUTES*)>& make) {
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, NULL)) return NULL;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    HANDLE handle = make(&attributes);
    LocalFree(descriptor);
    return handle;
}

TEST(OtherUser, ReachesWhatADescriptorGrantsItAndNothingElseOfTheOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    qtr5test::FreshPath publicDir;
    qtr5host::HostConfig config;
    config.drivers.push_back({"qtr5echo", echo::DriverEntry});
    config.publicDir = publicDir.path();
    qtr5test::TestHost host(config);
    Names names;
    names.publicDir = publicDir.path();
    names.stateDir = host.dir();
    names.echoPath = Narrow(EchoPath());
    names.ownerProcess = GetCurrentProcessId();
    ASSERT_FALSE(names.echoPath.empty());

    HANDLE pipe = WithSddl(kPipeSddl, [&](SECURITY_ATTRIBUTES* attributes) {
        return CreateNamedPipeW(names.Pipe().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, attributes);
    });
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE mutex = WithSddl(kMutexSddl, [&](SECURITY_ATTRIBUTES* attributes) {
        return CreateMutexExW(attributes, names.Mutex().c_str(), 0, MUTEX_ALL_ACCESS);
    });
    ASSERT_NE(mutex, nullptr);
    HANDLE globalEvent = CreateEventW(NULL, TRUE, FALSE, names.GlobalEvent().c_str());
    HANDLE sessionEvent = CreateEventW(NULL, TRUE, FALSE, names.SessionEvent().c_str());
    ASSERT_TRUE(globalEvent && sessionEvent);

    // Serves the other user's clients, one at a time, until it is woken to stop.
    std::atomic<bool> stop{false};
    std::thread server([&] {
        for (;;) {
            if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            if (stop) return;
            char request[16];
            DWORD bytes = 0;
            if (ReadFile(pipe, request, sizeof request, &bytes, NULL)) WriteFile(pipe, "served", 6, &bytes, NULL);
            ReadFile(pipe, request, sizeof request, &bytes, NULL);  // until the client closes
            DisconnectNamedPipe(pipe);
        }
    });
    qtr5test::Child child("OtherUserAttempts", names.Encode());
    EXPECT_EQ(child.Wait(), 0) << "see the attempts it printed";
    stop = true;
    WaitNamedPipeW(names.Pipe().c_str(), kLong);
    CloseHandle(CreateFileW(names.Pipe().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
    server.join();

    // The public folder holds the door and nothing else.
    std::vector<std::string> entries;
    if (DIR* dir = opendir(publicDir.path().c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') entries.push_back(entry->d_name);
        closedir(dir);
    }
    EXPECT_EQ(entries, std::vector<std::string>{"host.sock"});
    for (HANDLE handle : {pipe, mutex, globalEvent, sessionEvent}) CloseHandle(handle);
}

}  // namespace
