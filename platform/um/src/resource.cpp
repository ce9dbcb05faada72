// Resources of the program's module, as its compiled resource script
// registered them: strings by ID and custom resources by type name and ID.
#include <windows.h>

#include <rcdata.h>

#include <mutex>
#include <vector>

namespace {

// Keeps the program's resources in one list, filled by the Register calls and searched by Find for
// LoadStringW and FindResourceW. Dialogs are first turned into binary templates by TemplateBytes,
// whose memory is kept for good. The HRSRC that FindResourceW returns is a pointer into the list,
// and LoadResource, LockResource and SizeofResource merely read through it. Registration therefore
// has to be finished before the first lookup, since a growing list may move its entries. One lock
// guards both the resource list and the template list.
constexpr UINT kRtString = 6;
constexpr UINT kRtDialog = 5;

std::mutex& ResourcesLock() {
    // Created on first use, so resources can be registered even during static initialisation.
    static std::mutex m;
    return m;
}
std::vector<CompiledResource>& Resources() {
    static auto* v = new std::vector<CompiledResource>;
    return *v;
}

// The resources belong to the program; modules loaded later have none here.
bool IsProgram(HMODULE module) { return module == NULL || module == GetModuleHandleW(NULL); }

// Type 0 means a search by type name, ignoring case; any other type is compared as a number. With
// duplicates the entry registered first wins.
const CompiledResource* Find(UINT type, LPCWSTR typeName, UINT id) {
    std::lock_guard<std::mutex> g(ResourcesLock());
    for (const CompiledResource& r : Resources()) {
        if (r.id != id) continue;
        if (type && r.type == type) return &r;
        if (!type && r.typeName && typeName && _wcsicmp(r.typeName, typeName) == 0) return &r;
    }
    return nullptr;
}

class TemplateWriter {
public:
    void Word(WORD v) { Raw(&v, 2); }
    void Dword(DWORD v) { Raw(&v, 4); }
    void Byte(BYTE v) { bytes_.push_back(v); }
    void Box(short x, short y, short cx, short cy) {
        for (short v : {x, y, cx, cy}) Raw(&v, 2);
    }
    void String(LPCWSTR s) {
        // A null string writes the terminator alone, just as an empty one does.
        for (; s && *s; ++s) Word(static_cast<WORD>(*s));
        Word(0);
    }
    // Counts from the start of the template: 6 bytes are padded to 8, while 8 stay 8.
    void AlignDword() {
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    std::vector<uint8_t>& Bytes() { return bytes_; }

private:
    void Raw(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> TemplateBytes(const CompiledDialog& d) {
    TemplateWriter out;
    // Version 1 and the 0xFFFF signature mark the extended template layout, which the order of the
    // fields below must follow exactly.
    out.Word(1);
    out.Word(0xFFFF);
    out.Dword(0);  // help ID
    out.Dword(d.exStyle);
    out.Dword(d.style);
    out.Word(d.count);
    out.Box(d.x, d.y, d.cx, d.cy);
    out.Word(0);  // no menu
    out.Word(0);  // the dialog class
    out.String(d.caption);
    // The font fields exist only under DS_SETFONT; a reader takes their presence from the style,
    // so writing them without it would shift all that follows.
    if (d.style & DS_SETFONT) {
        out.Word(d.pointSize);
        out.Word(d.weight);
        out.Byte(d.italic);
        out.Byte(d.charset);
        out.String(d.face);
    }
    for (WORD i = 0; i < d.count; ++i) {
        const CompiledDialogItem& item = d.items[i];
        // Every item has to start on a 4-byte boundary, whatever length the strings before it had.
        out.AlignDword();
        out.Dword(0);
        out.Dword(item.exStyle);
        out.Dword(item.style);
        out.Box(item.x, item.y, item.cx, item.cy);
        out.Dword(item.id);
        out.String(item.className);
        out.String(item.text);
        out.Word(0);  // no creation data
    }
    // Bytes() returns a reference, so without the move the whole template would be copied.
    return std::move(out.Bytes());
}

// Built templates live as long as the process.
std::vector<std::vector<uint8_t>*>& Templates() {
    // Holds pointers, so a growing list leaves the template bytes that others point at where they
    // are.
    static auto* v = new std::vector<std::vector<uint8_t>*>;
    return *v;
}

}  // namespace

const void* BuildDialogTemplate(const CompiledDialog& dialog) {
    // Built before the lock is taken, which then covers just the list update.
    auto* bytes = new std::vector<uint8_t>(TemplateBytes(dialog));
    std::lock_guard<std::mutex> g(ResourcesLock());
    Templates().push_back(bytes);
    return bytes->data();
}

void RegisterCompiledDialog(const CompiledDialog& dialog) {
    auto* bytes = new std::vector<uint8_t>(TemplateBytes(dialog));
    std::lock_guard<std::mutex> g(ResourcesLock());
    Templates().push_back(bytes);
    Resources().push_back({kRtDialog, nullptr, dialog.id, bytes->data(), static_cast<DWORD>(bytes->size())});
}

void RegisterCompiledResources(const CompiledResource* resources, DWORD count) {
    std::lock_guard<std::mutex> g(ResourcesLock());
    // Copies the entries but not the names and data they point at, which must stay valid as long
    // as lookups are made.
    Resources().insert(Resources().end(), resources, resources + count);
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    const CompiledResource* r = IsProgram(hInstance) ? Find(kRtString, NULL, uID) : nullptr;
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!r) {
        // A missing string leaves the caller with empty text rather than old buffer contents.
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // The size is in bytes. A 10-byte entry has 5 characters; a buffer of 4 takes 3 of them and a
    // terminator, and the call returns 3.
    int length = static_cast<int>(r->size / sizeof(WCHAR));
    // Here lpBuffer is really the address of a pointer. The returned length tells where the text
    // ends, since nothing here adds a terminator.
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
    // For an integer resource the name pointer carries the ID itself and must not be read as text.
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpName));
    const CompiledResource* r = IS_INTRESOURCE(lpType)
                                    ? Find(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpType)), NULL, id)
                                    : Find(0, lpType, id);
    if (!r) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return reinterpret_cast<HRSRC>(const_cast<CompiledResource*>(r));
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) return NULL;
    // Nothing is copied: the handle is the address of the data, which is why LockResource can
    // return it unchanged.
    return const_cast<void*>(reinterpret_cast<const CompiledResource*>(hResInfo)->data);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo) {
    return hResInfo ? reinterpret_cast<const CompiledResource*>(hResInfo)->size : 0;
}
