// Processes started by this one: spawned without a shell, their end watched
// by a thread that sets the handles' event and keeps the exit code.
#include "client.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

#include <winfmt.h>

// Starts child processes with posix_spawn and gives the caller Windows-style handles for them.
// CreateProcessW turns the command line into arguments, makes one event with three handles
// (process, thread, watcher) and spawns the program; a detached thread then waits for the child,
// stores its exit code and sets the event. Both handles given to the caller lead to one shared
// record in a map, which StartedProcessExitCode reads and ForgetStartedProcessHandle trims.
// startedLock guards the map and the records in it.
extern char** environ;

using namespace qtr5um;

namespace {

struct Started {
    bool ended = false;
    // Stays STILL_ACTIVE until WatchChild stores the real code, so a query about a running child
    // gets the answer Windows gives.
    DWORD exitCode = STILL_ACTIVE;
};

std::mutex startedLock;
std::map<HANDLE, std::shared_ptr<Started>>& StartedHandles() {
    // Allocated once and not deleted, so a call made while this process is exiting still finds a
    // live map.
    static auto* handles = new std::map<HANDLE, std::shared_ptr<Started>>;
    return *handles;
}

// Splits a command line as Windows programs do: blanks separate words,
// double quotes group them, backslashes before a quote escape it.
std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
    std::vector<std::u16string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == u' ' || line[at] == u'\t')) ++at;
        if (at >= line.size()) break;
        std::u16string word;
        bool quoted = false;
        while (at < line.size() && (quoted || (line[at] != u' ' && line[at] != u'\t'))) {
            size_t slashes = 0;
            while (at < line.size() && line[at] == u'\\') ++slashes, ++at;
            // Backslashes count as escapes only when a quote follows: a\\"b c" has two, so one is
            // kept, the quote opens a group, and the word becomes a\b c.
            if (at < line.size() && line[at] == u'"') {
                word.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    word += u'"';
                } else {
                    quoted = !quoted;
                }
                ++at;
            } else {
                word.append(slashes, u'\\');
                if (at < line.size() && (quoted || (line[at] != u' ' && line[at] != u'\t'))) word += line[at++];
            }
        }
        // A pair of quotes with nothing between them still arrives here and yields an empty word,
        // so empty arguments are kept.
        words.push_back(word);
    }
    return words;
}

// Takes the error number that posix_spawn returns, not errno; whatever has no case of its own is
// reported as lack of memory.
DWORD SpawnError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    default:
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD ExitCodeOf(int status) {
    // The status carries just the low eight bits of the child's code: exit(300) reads as 44.
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    return 0xC000013A;  // ended by a signal: as a process ended by Ctrl+C
}

// Waits for the child, then records its exit code and sets the event.
void WatchChild(pid_t pid, HANDLE ended, std::shared_ptr<Started> record) {
    // The thread owns a reference to the record and its own event handle, so the caller may close
    // and forget both of its handles while the child still runs.
    std::thread([pid, ended, record] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> g(startedLock);
            record->ended = true;
            record->exitCode = ExitCodeOf(status);
        }
        // Must follow the update of the record: whoever is woken by the event has to find the
        // final exit code.
        SetEvent(ended);
        CloseHandle(ended);
    }).detach();
}

}  // namespace

// False, with *code untouched, tells the caller that the handle has no record here.
bool qtr5um::StartedProcessExitCode(HANDLE handle, DWORD* code) {
    std::lock_guard<std::mutex> g(startedLock);
    auto it = StartedHandles().find(handle);
    if (it == StartedHandles().end()) return false;
    *code = it->second->exitCode;
    return true;
}

void qtr5um::ForgetStartedProcessHandle(HANDLE handle) {
    std::lock_guard<std::mutex> g(startedLock);
    // Drops one handle's entry; the record lives on while the other handle or the watcher refers
    // to it. An unknown handle is ignored.
    StartedHandles().erase(handle);
}

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A suspended start or an environment of the caller's own is not offered.
    if ((dwCreationFlags & CREATE_SUSPENDED) || lpEnvironment) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::vector<std::u16string> words = lpCommandLine ? SplitCommandLine(lpCommandLine) : std::vector<std::u16string>{};
    // An application name decides which file runs, while the command line's first word still
    // becomes argv[0].
    std::u16string program = lpApplicationName ? std::u16string(lpApplicationName) : (words.empty() ? u"" : words[0]);
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (words.empty()) words.push_back(program);
    std::string path = ResolveLetterCase(winfmt::Utf16ToUtf8(program.c_str()));
    std::vector<std::string> args;
    for (auto& w : words) args.push_back(winfmt::Utf16ToUtf8(w.c_str()));
    std::vector<char*> argv;
    // A second loop, since growing args could move its strings and leave earlier pointers
    // dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (lpCurrentDirectory)
        posix_spawn_file_actions_addchdir_np(&actions,
                                             ResolveLetterCase(winfmt::Utf16ToUtf8(lpCurrentDirectory)).c_str());
    // Manual reset, so once the child has ended every later wait on it succeeds too.
    HANDLE ended = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE process = NULL, thread = NULL, watcher = NULL;
    if (ended) {
        DuplicateHandle(GetCurrentProcess(), ended, GetCurrentProcess(), &thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
        DuplicateHandle(GetCurrentProcess(), ended, GetCurrentProcess(), &watcher, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    // All handles are made before the spawn, so running out of them cannot leave a child that
    // nobody watches.
    if (!ended || !thread || !watcher) {
        posix_spawn_file_actions_destroy(&actions);
        for (HANDLE h : {ended, thread, watcher})
            if (h) CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    process = ended;
    pid_t pid = 0;
    int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        for (HANDLE h : {process, thread, watcher}) CloseHandle(h);
        SetLastError(SpawnError(error));
        return FALSE;
    }
    auto record = std::make_shared<Started>();
    {
        std::lock_guard<std::mutex> g(startedLock);
        // Entered before the handles reach the caller, so a first query already finds the record.
        StartedHandles()[process] = record;
        StartedHandles()[thread] = record;
    }
    WatchChild(pid, watcher, record);
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}
