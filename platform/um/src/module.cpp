// Modules: shared libraries loaded by path, with DllMain notifications.
#include "client.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <winfmt.h>

using namespace qtr5um;

namespace {

struct Module {
    void* handle;
    PDLL_MAIN main;
    unsigned refs;
    bool threadCalls;
    std::string path;
};

// The loader lock: every DllMain call and every change of the module list
// happen under it, so a module is never called once another thread has begun
// to free it. Recursive, so that a DllMain may load, find or free modules.
std::recursive_mutex& ModLock() {
    static std::recursive_mutex m;
    static bool forkSafe = [] {
        // A fork waits for DllMain calls in progress; the child's copy is free.
        pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
        return true;
    }();
    (void)forkSafe;
    return m;
}
std::vector<Module>& Modules() {
    static auto* v = new std::vector<Module>;
    return *v;
}

std::vector<Module> Snapshot() {
    std::lock_guard<std::recursive_mutex> g(ModLock());
    return Modules();
}

// The entry of a module still loaded, or null.
Module* Find(void* handle) {
    for (auto& m : Modules())
        if (m.handle == handle) return &m;
    return nullptr;
}

void Notify(DWORD reason) {
    std::lock_guard<std::recursive_mutex> g(ModLock());
    // A DllMain may change the list on this thread: each module is looked up
    // again before it is called.
    for (auto& m : Snapshot()) {
        Module* now = Find(m.handle);
        if (now && now->main && now->threadCalls) now->main(static_cast<HINSTANCE>(now->handle), reason, NULL);
    }
}

// Copies text with GetModuleFileName's rules.
DWORD CopyOut(const std::string& path, LPWSTR out, DWORD size) {
    std::u16string w = winfmt::Utf8ToUtf16(path.c_str());
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (w.size() + 1 > size) {
        memcpy(out, w.data(), (size - 1) * sizeof(WCHAR));
        out[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(w.size());
}

}  // namespace

std::string qtr5um::ResolveLetterCase(const std::string& path) {
    if (path.find('/') == std::string::npos || access(path.c_str(), F_OK) == 0) return path;
    std::string resolved = path[0] == '/' ? "/" : "";
    size_t at = resolved.size();
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        std::string candidate = resolved + part;
        if (access(candidate.c_str(), F_OK) != 0) {
            DIR* dir = opendir(resolved.empty() ? "." : resolved.c_str());
            if (!dir) return path;
            bool found = false;
            while (dirent* e = readdir(dir)) {
                if (strcasecmp(e->d_name, part.c_str()) == 0) {
                    candidate = resolved + e->d_name;
                    found = true;
                    break;
                }
            }
            closedir(dir);
            if (!found) return path;
        }
        resolved = end < path.size() ? candidate + "/" : candidate;
    }
    return resolved;
}

void qtr5um::NotifyThreadAttach() { Notify(DLL_THREAD_ATTACH); }
void qtr5um::NotifyThreadDetach() { Notify(DLL_THREAD_DETACH); }

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    std::string path = ResolveLetterCase(winfmt::Utf16ToUtf8(lpLibFileName));
    std::lock_guard<std::recursive_mutex> g(ModLock());
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    for (auto& m : Modules()) {
        if (m.handle == h) {
            ++m.refs;
            dlclose(h);  // dlopen counted it too
            return static_cast<HMODULE>(h);
        }
    }
    auto main = reinterpret_cast<PDLL_MAIN>(dlsym(h, "DllMain"));
    Modules().push_back(Module{h, main, 1, true, path});
    if (main && !main(static_cast<HINSTANCE>(h), DLL_PROCESS_ATTACH, NULL)) {
        auto& v = Modules();
        v.erase(std::remove_if(v.begin(), v.end(), [&](const Module& m) { return m.handle == h; }), v.end());
        main(static_cast<HINSTANCE>(h), DLL_PROCESS_DETACH, NULL);
        dlclose(h);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return NULL;
    }
    return static_cast<HMODULE>(h);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, NULL, 0); }

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    // Under the loader lock: a thread's attach or detach call into the module
    // ends before its DLL_PROCESS_DETACH begins, and none follows it.
    std::lock_guard<std::recursive_mutex> g(ModLock());
    auto& v = Modules();
    auto it = std::find_if(v.begin(), v.end(), [&](const Module& m) { return m.handle == hLibModule; });
    if (it == v.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--it->refs > 0) return TRUE;
    Module gone = *it;
    v.erase(it);
    if (gone.main) gone.main(static_cast<HINSTANCE>(gone.handle), DLL_PROCESS_DETACH, NULL);
    dlclose(gone.handle);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!hModule || !lpProcName || IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return NULL;
    }
    void* p = dlsym(hModule, lpProcName);
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(p);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (!lpModuleName) {
        static void* self = dlopen(nullptr, RTLD_NOW);
        return static_cast<HMODULE>(self);
    }
    std::string want = winfmt::Utf16ToUtf8(lpModuleName);
    auto base = [](const std::string& p) {
        std::string b = p.substr(p.find_last_of("/\\") == std::string::npos ? 0 : p.find_last_of("/\\") + 1);
        std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return (char)tolower(c); });
        return b;
    };
    for (auto& m : Snapshot())
        if (base(m.path) == base(want) || m.path == want) return static_cast<HMODULE>(m.handle);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return NULL;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!hModule || hModule == GetModuleHandleW(NULL)) {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        buf[n] = 0;
        return CopyOut(buf, lpFilename, nSize);
    }
    struct link_map* lm = nullptr;
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(lm->l_name, lpFilename, nSize);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> g(ModLock());
    for (auto& m : Modules())
        if (m.handle == hLibModule) {
            m.threadCalls = false;
            return TRUE;
        }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
