// The platform side of the ATL subset: the module pointer, the registrar's
// script language (root keys, nested keys with NoRemove / ForceRemove /
// Delete, default and named values of types s and d, "%NAME%" replacements)
// and the registration of a module's type library (its TYPELIB 1 resource is
// the library's IDL text: its uuid, version and name are what registration needs).
#include <atlbase.h>

#include <string>
#include <vector>

namespace ATL {
CAtlModule* _pAtlModule = nullptr;
}

namespace {

struct Token {
    enum Kind { Word, Quoted, Open, Close, Equals } kind;
    std::u16string text;
};

bool IsSpace(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n'; }

bool Tokenize(const std::u16string& text, std::vector<Token>* tokens) {
    size_t at = 0;
    while (at < text.size()) {
        char16_t ch = text[at];
        if (IsSpace(ch)) {
            ++at;
        } else if (ch == u'{' || ch == u'}' || ch == u'=') {
            tokens->push_back({ch == u'{' ? Token::Open : ch == u'}' ? Token::Close : Token::Equals, u""});
            ++at;
        } else if (ch == u'\'') {
            std::u16string out;
            for (++at;; ++at) {
                if (at >= text.size()) return false;
                if (text[at] != u'\'') {
                    out.push_back(text[at]);
                } else if (at + 1 < text.size() && text[at + 1] == u'\'') {
                    out.push_back(u'\'');
                    ++at;
                } else {
                    break;
                }
            }
            ++at;
            tokens->push_back({Token::Quoted, out});
        } else {
            size_t start = at;
            while (at < text.size() && !IsSpace(text[at]) && text[at] != u'{' && text[at] != u'}' && text[at] != u'=' &&
                   text[at] != u'\'')
                ++at;
            tokens->push_back({Token::Word, text.substr(start, at - start)});
        }
    }
    return true;
}

bool Same(const std::u16string& a, const char16_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

class Script {
public:
    Script(std::vector<Token> tokens, bool registering) : tokens_(std::move(tokens)), registering_(registering) {}

    HRESULT Run() {
        while (at_ < tokens_.size()) {
            HKEY root = RootKey(tokens_[at_++]);
            if (!root || !Take(Token::Open)) return E_FAIL;
            HRESULT hr = Body(root);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

private:
    static HKEY RootKey(const Token& t) {
        if (t.kind != Token::Word) return NULL;
        if (Same(t.text, u"HKCR") || Same(t.text, u"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
        if (Same(t.text, u"HKLM") || Same(t.text, u"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
        if (Same(t.text, u"HKCU") || Same(t.text, u"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
        return NULL;
    }

    bool Take(Token::Kind kind) {
        if (at_ >= tokens_.size() || tokens_[at_].kind != kind) return false;
        ++at_;
        return true;
    }
    bool TakeWord(const char16_t* word) {
        if (at_ >= tokens_.size() || tokens_[at_].kind != Token::Word || !Same(tokens_[at_].text, word)) return false;
        ++at_;
        return true;
    }
    bool TakeName(std::u16string* name) {
        if (at_ >= tokens_.size() || (tokens_[at_].kind != Token::Word && tokens_[at_].kind != Token::Quoted)) return false;
        *name = tokens_[at_++].text;
        return true;
    }

    // The items of a key up to its closing brace; key is NULL while
    // unregistering below a key that is not there.
    HRESULT Body(HKEY key) {
        while (!Take(Token::Close)) {
            if (at_ >= tokens_.size()) return E_FAIL;
            HRESULT hr = TakeWord(u"val") ? NamedValue(key) : Key(key);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    HRESULT Key(HKEY parent) {
        bool noRemove = false, forceRemove = false, deleteKey = false;
        for (;;) {
            if (TakeWord(u"NoRemove")) noRemove = true;
            else if (TakeWord(u"ForceRemove")) forceRemove = true;
            else if (TakeWord(u"Delete")) deleteKey = true;
            else break;
        }
        std::u16string name;
        if (!TakeName(&name)) return E_FAIL;
        HKEY key = NULL;
        if (registering_ && parent) {
            if (forceRemove || deleteKey) RegDeleteTreeW(parent, name.c_str());
            if (!deleteKey &&
                RegCreateKeyExW(parent, name.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
                return E_FAIL;
        } else if (parent) {
            RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
        }
        HRESULT hr = Take(Token::Equals) ? Value(key, NULL) : S_OK;
        if (SUCCEEDED(hr) && Take(Token::Open)) hr = Body(key);
        if (key) RegCloseKey(key);
        if (SUCCEEDED(hr) && !registering_ && parent && !noRemove) RegDeleteTreeW(parent, name.c_str());
        return hr;
    }

    HRESULT NamedValue(HKEY key) {
        std::u16string name;
        if (!TakeName(&name) || !Take(Token::Equals)) return E_FAIL;
        return Value(key, name.c_str());
    }

    // "s 'text'" or "d 'number'", set while registering, removed otherwise.
    HRESULT Value(HKEY key, LPCWSTR name) {
        bool text = TakeWord(u"s");
        if (!text && !TakeWord(u"d")) return E_FAIL;
        std::u16string value;
        if (at_ >= tokens_.size() || tokens_[at_].kind != Token::Quoted) return E_FAIL;
        value = tokens_[at_++].text;
        if (!key) return S_OK;
        if (!registering_) {
            if (name) RegDeleteValueW(key, name);
            return S_OK;
        }
        DWORD number = static_cast<DWORD>(_wcstoui64(value.c_str(), nullptr, 0));
        LSTATUS result = text ? RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                               static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)))
                              : RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
        return result == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(result);
    }

    std::vector<Token> tokens_;
    size_t at_ = 0;
    bool registering_;
};

// The resource's text (UTF-8 in the file) with every "%NAME%" replaced.
bool ScriptText(HINSTANCE module, UINT id, LPCWSTR type, const _ATL_REGMAP_ENTRY* replacements, DWORD count,
                std::u16string* text) {
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!resource) return false;
    auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    DWORD size = SizeofResource(module, resource);
    int chars = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), NULL, 0);
    std::u16string raw(chars, u'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), raw.data(), chars);
    text->clear();
    for (size_t at = 0; at < raw.size();) {
        size_t open = raw.find(u'%', at);
        size_t close = open == std::u16string::npos ? open : raw.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            *text += raw.substr(at);
            break;
        }
        *text += raw.substr(at, open - at);
        std::u16string name = raw.substr(open + 1, close - open - 1);
        if (name.empty()) {
            text->push_back(u'%');  // "%%" is a percent sign
        } else {
            DWORD i = 0;
            while (i < count && _wcsicmp(replacements[i].szKey, name.c_str()) != 0) ++i;
            if (i == count) return false;
            *text += replacements[i].szData;
        }
        at = close + 1;
    }
    return true;
}

struct TypeLibrary {
    std::u16string libid;    // "{...}"
    std::u16string version;  // "1.0"
    std::u16string name;
};

// The attributes of the IDL's library statement.
bool ReadTypeLibrary(HINSTANCE module, TypeLibrary* library) {
    std::u16string text;
    if (!ScriptText(module, 1, u"TYPELIB", nullptr, 0, &text)) return false;
    size_t uuid = text.find(u"uuid(");
    size_t version = text.find(u"version(");
    size_t statement = text.find(u"library ");
    if (uuid == std::u16string::npos || version == std::u16string::npos || statement == std::u16string::npos)
        return false;
    size_t uuidEnd = text.find(u')', uuid);
    size_t versionEnd = text.find(u')', version);
    if (uuidEnd == std::u16string::npos || versionEnd == std::u16string::npos) return false;
    library->libid = u"{" + text.substr(uuid + 5, uuidEnd - uuid - 5) + u"}";
    library->version = text.substr(version + 8, versionEnd - version - 8);
    size_t nameStart = statement + 8, nameEnd = nameStart;
    while (nameEnd < text.size() && !IsSpace(text[nameEnd]) && text[nameEnd] != u'{') ++nameEnd;
    library->name = text.substr(nameStart, nameEnd - nameStart);
    GUID check;
    return CLSIDFromString(library->libid.c_str(), &check) == S_OK && !library->name.empty();
}

LSTATUS SetText(HKEY key, LPCWSTR subkey, const std::u16string& value) {
    HKEY child;
    LSTATUS result = RegCreateKeyExW(key, subkey, 0, NULL, 0, KEY_WRITE, NULL, &child, NULL);
    if (result != ERROR_SUCCESS) return result;
    result = RegSetValueExW(child, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(child);
    return result;
}

}  // namespace

HRESULT WINAPI ATL::AtlRunRegistryScript(HINSTANCE module, UINT resourceId, BOOL registering,
                                         const _ATL_REGMAP_ENTRY* replacements, DWORD count) {
    std::u16string text;
    if (!ScriptText(module, resourceId, u"REGISTRY", replacements, count, &text))
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    std::vector<Token> tokens;
    if (!Tokenize(text, &tokens)) return E_FAIL;
    return Script(std::move(tokens), registering != FALSE).Run();
}

HRESULT WINAPI ATL::AtlRegisterTypeLib(HINSTANCE module, LPCWSTR) {
    TypeLibrary library;
    if (!ReadTypeLibrary(module, &library)) return TYPE_E_CANTLOADLIBRARY;
    WCHAR path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
    std::u16string folder(path, length);
    folder = folder.substr(0, folder.find_last_of(u"/\\") + 1);
    std::u16string key = u"TypeLib\\" + library.libid + u"\\" + library.version;
    HKEY versionKey;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &versionKey, NULL) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    std::u16string description = library.name + u" Type Library";
    LSTATUS result = RegSetValueExW(versionKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                                    static_cast<DWORD>((description.size() + 1) * sizeof(WCHAR)));
    if (result == ERROR_SUCCESS) result = SetText(versionKey, u"0\\win64", std::u16string(path, length));
    if (result == ERROR_SUCCESS) result = SetText(versionKey, u"FLAGS", u"0");
    if (result == ERROR_SUCCESS) result = SetText(versionKey, u"HELPDIR", folder);
    RegCloseKey(versionKey);
    return result == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT WINAPI ATL::AtlUnRegisterTypeLib(HINSTANCE module, LPCWSTR) {
    TypeLibrary library;
    if (!ReadTypeLibrary(module, &library)) return TYPE_E_CANTLOADLIBRARY;
    std::u16string libidKey = u"TypeLib\\" + library.libid;
    std::u16string key = libidKey + u"\\" + library.version;
    // A registration that is already gone is no failure: unregistering twice leaves the same machine.
    LSTATUS result = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return TYPE_E_REGISTRYACCESS;
    RegDeleteKeyW(HKEY_CLASSES_ROOT, libidKey.c_str());  // only when no other version is left
    return S_OK;
}
