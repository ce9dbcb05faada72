// Resources of the program's module, as its compiled resource script
// registered them: strings by ID and custom resources by type name and ID.
#include <windows.h>

#include <rcdata.h>

#include <mutex>
#include <vector>

namespace {

constexpr UINT kRtString = 6;

std::mutex& ResourcesLock() {
    static std::mutex m;
    return m;
}
std::vector<CompiledResource>& Resources() {
    static auto* v = new std::vector<CompiledResource>;
    return *v;
}

// The resources belong to the program; modules loaded later have none here.
bool IsProgram(HMODULE module) { return module == NULL || module == GetModuleHandleW(NULL); }

const CompiledResource* Find(UINT type, LPCWSTR typeName, UINT id) {
    std::lock_guard<std::mutex> g(ResourcesLock());
    for (const CompiledResource& r : Resources()) {
        if (r.id != id) continue;
        if (type && r.type == type) return &r;
        if (!type && r.typeName && typeName && _wcsicmp(r.typeName, typeName) == 0) return &r;
    }
    return nullptr;
}

}  // namespace

void RegisterCompiledResources(const CompiledResource* resources, DWORD count) {
    std::lock_guard<std::mutex> g(ResourcesLock());
    Resources().insert(Resources().end(), resources, resources + count);
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    const CompiledResource* r = IsProgram(hInstance) ? Find(kRtString, NULL, uID) : nullptr;
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!r) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    int length = static_cast<int>(r->size / sizeof(WCHAR));
    if (cchBufferMax == 0) {  // a read-only pointer to the text itself
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = static_cast<LPCWSTR>(r->data);
        return length;
    }
    int copied = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
    memcpy(lpBuffer, r->data, copied * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return copied;
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    if (!IsProgram(hModule) || !IS_INTRESOURCE(lpName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return NULL;
    }
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpName));
    const CompiledResource* r = IS_INTRESOURCE(lpType)
                                    ? Find(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpType)), NULL, id)
                                    : Find(0, lpType, id);
    if (!r) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return reinterpret_cast<HRSRC>(const_cast<CompiledResource*>(r));
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) return NULL;
    return const_cast<void*>(reinterpret_cast<const CompiledResource*>(hResInfo)->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    return hResInfo ? reinterpret_cast<const CompiledResource*>(hResInfo)->size : 0;
}
