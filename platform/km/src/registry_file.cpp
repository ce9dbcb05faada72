// The registry's readable export and the safe write and read of its files.
#include "registry_file.h"

#include <wdm.h>
#include <winfmt.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace simkm::registry {

namespace {

constexpr std::string_view kTitleLine = "; registry of the simulated machine";
// The last line: an export without it was cut short.
constexpr std::string_view kEndLine = "; end of registry";

// Joins text with append; chains of operator+ on temporaries draw bogus
// warnings from the optimiser.
std::string Cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p.data(), p.size());
    return out;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A code unit that a key path, name or string carries as %XXXX: one that
// would end the line or the quotes.
bool NeedsCode(char16_t c) { return c < 0x20 || c == 0x7F || c == u'"'; }

// Text as UTF-8, with "%%" for '%' and %XXXX for a code unit that NeedsCode
// or that is half of no pair.
std::string Escape(std::u16string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        char16_t c = text[i];
        size_t units = 1;
        // A low surrogate met here has no high one before it, since a pair is taken in one step
        // below.
        bool plain = !NeedsCode(c) && !IsLowSurrogate(c);
        if (IsHighSurrogate(c)) {
            // D83D followed by DE00 is passed on as two units and becomes one UTF-8 character;
            // D83D alone is written as %D83D.
            plain = i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
            units = plain ? 2 : 1;
        }
        // Tested first, because '%' also counts as plain and would be written single, which
        // Unescape reads as the start of a code.
        if (c == u'%') {
            out += "%%";
        } else if (plain) {
            out += winfmt::Utf16ToUtf8(text.data() + i, units);
        } else {
            char code[8];
            snprintf(code, sizeof code, "%%%04X", static_cast<unsigned>(c));
            out += code;
        }
        i += units;
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Does not look for overflow: the callers pass two, four or eight digits, which fit in 32 bits.
bool ParseHex(std::string_view digits, unsigned* value) {
    if (digits.empty()) return false;
    *value = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return false;
        *value = *value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// A run without '%': exact UTF-8 with nothing that Escape codes.
bool AppendPlain(std::string_view run, std::u16string* out) {
    // Bytes that are not exact UTF-8 do not come back the same from the two conversions, which is
    // how they are found.
    std::u16string text = winfmt::Utf8ToUtf16(run.data(), run.size());
    if (winfmt::Utf16ToUtf8(text.data(), text.size()) != run) return false;
    for (char16_t c : text)
        if (NeedsCode(c)) return false;
    out->append(text);
    return true;
}

bool Unescape(std::string_view text, std::u16string* out) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            // '%' is ASCII and never part of a longer UTF-8 character, so ending the run there
            // splits none.
            size_t next = std::min(text.find('%', i), text.size());
            if (!AppendPlain(text.substr(i, next - i), out)) return false;
            i = next;
        } else if (i + 1 < text.size() && text[i + 1] == '%') {
            out->push_back(u'%');
            i += 2;
        } else {
            unsigned code = 0;
            // A code is one '%' and four digits; one cut off by the end of the text, such as %00,
            // is refused.
            if (i + 5 > text.size() || !ParseHex(text.substr(i + 1, 4), &code)) return false;
            out->push_back(static_cast<char16_t>(code));
            i += 5;
        }
    }
    return true;
}

std::vector<UCHAR> Bytes(const std::u16string& text) {
    std::vector<UCHAR> out(text.size() * sizeof(char16_t));
    if (!out.empty()) memcpy(out.data(), text.data(), out.size());
    return out;
}

// The text of a REG_SZ or REG_EXPAND_SZ that ends with its only NUL.
bool CleanText(const Value& v, std::u16string* text) {
    if ((v.type != REG_SZ && v.type != REG_EXPAND_SZ) || v.data.size() % 2) return false;
    text->assign(v.data.size() / 2, u'\0');
    if (!text->empty()) memcpy(text->data(), v.data.data(), v.data.size());
    // A second NUL, a missing one or no data at all sends the value to the hex form, where no byte
    // is lost. A lone NUL is the empty string and passes.
    if (text->empty() || text->back() != u'\0' || text->find(u'\0') != text->size() - 1) return false;
    text->pop_back();
    return true;
}

std::string PrettyValue(const Value& v) {
    std::string name = v.name.empty() ? std::string("@") : Cat({"\"", Escape(v.name), "\""});
    char buf[64];
    // The readable forms are used just where ParseData gives the same type and bytes back. A
    // REG_DWORD of two bytes therefore goes to hex, as hex(4):01,00. The number is copied in the
    // machine's byte order both ways.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        ULONG d;
        memcpy(&d, v.data.data(), 4);
        snprintf(buf, sizeof buf, "dword:%08x", d);
        return Cat({name, "=", buf});
    }
    std::u16string text;
    if (CleanText(v, &text))
        return Cat({name, "=", v.type == REG_EXPAND_SZ ? "expand:" : "", "\"", Escape(text), "\""});
    snprintf(buf, sizeof buf, "hex(%u):", v.type);
    std::string out = Cat({name, "=", buf});
    for (size_t i = 0; i < v.data.size(); ++i) {
        snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
        out += buf;
    }
    return out;
}

bool ParseQuoted(std::string_view text, std::u16string* out) {
    // The size test keeps a single quote mark from serving as both the opening and the closing
    // one.
    return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
           Unescape(text.substr(1, text.size() - 2), out);
}

bool ParseHexList(std::string_view list, std::vector<UCHAR>* data) {
    data->clear();
    // Each step covers two digits and the comma after them: "01,ff" has five characters and is
    // read at 0 and 3. An empty list gives no bytes and is valid, as PrettyValue writes it for
    // empty data.
    for (size_t i = 0; i < list.size(); i += 3) {
        unsigned byte = 0;
        if (i + 2 > list.size() || !ParseHex(list.substr(i, 2), &byte)) return false;
        if (i + 2 < list.size() && list[i + 2] != ',') return false;
        if (i + 2 == list.size() - 1) return false;  // a trailing comma
        data->push_back(static_cast<UCHAR>(byte));
    }
    return true;
}

bool ParseData(std::string_view text, Value* v) {
    std::u16string str;
    if (text.starts_with("dword:")) {
        unsigned d = 0;
        if (text.size() != 14 || !ParseHex(text.substr(6), &d)) return false;
        v->type = REG_DWORD;
        v->data.resize(4);
        memcpy(v->data.data(), &d, 4);
        return true;
    }
    bool expand = text.starts_with("expand:");
    if (expand || text.starts_with("\"")) {
        if (!ParseQuoted(text.substr(expand ? 7 : 0), &str)) return false;
        v->type = expand ? REG_EXPAND_SZ : REG_SZ;
        // CleanText took the NUL off; it is part of the stored data and goes back on.
        str.push_back(u'\0');
        v->data = Bytes(str);
        return true;
    }
    size_t close = text.find("):");
    // The type starts at 4, so close at 4 means no digits and at 14 ten of them, enough for
    // 4294967295. Ten digits cannot overflow the 64-bit type, and the test after the loop drops
    // what is above 32 bits.
    if (!text.starts_with("hex(") || close == std::string_view::npos || close == 4 || close > 14) return false;
    unsigned long long type = 0;
    for (char c : text.substr(4, close - 4)) {
        if (c < '0' || c > '9') return false;
        type = type * 10 + static_cast<unsigned>(c - '0');
    }
    if (type > 0xFFFFFFFFull) return false;
    v->type = static_cast<ULONG>(type);
    return ParseHexList(text.substr(close + 2), &v->data);
}

// A value line: @=data or "name"=data.
bool ParseValue(std::string_view line, Value* v) {
    size_t equals = 1;
    if (line.starts_with("@=")) {
        v->name.clear();
    } else {
        // The next quote mark ends the name, because Escape writes one inside it as %0022. An
        // empty name in quotes is refused: the unnamed value is written as @.
        size_t close = line.find('"', 1);
        if (!line.starts_with("\"") || close == std::string_view::npos) return false;
        if (!Unescape(line.substr(1, close - 1), &v->name) || v->name.empty()) return false;
        equals = close + 1;
    }
    if (equals >= line.size() || line[equals] != '=') return false;
    return ParseData(line.substr(equals + 1), v);
}

// A key path the store can hold: below \Registry, no part empty or too long.
bool IsKeyPath(std::u16string_view path) {
    // Compared exactly, case included. The root alone is a valid path.
    constexpr std::u16string_view kRoot = u"\\Registry";
    if (path.size() < kRoot.size() || path.substr(0, kRoot.size()) != kRoot) return false;
    for (size_t at = kRoot.size(); at < path.size();) {
        size_t next = std::min(path.find(u'\\', at + 1), path.size());
        // at stands on a backslash, which next - at counts, so a part has 1 to 255 units.
        // \RegistryX fails the first test; a trailing backslash gives a length of 1 and fails the
        // second.
        if (path[at] != u'\\' || next - at < 2 || next - at > 256) return false;
        at = next;
    }
    return true;
}

// One line into the records; false for a line that does not read.
bool ImportLine(std::string_view line, std::vector<FileRecord>* records) {
    if (line.starts_with("[")) {
        FileRecord r;
        // The last ']' closes the line, so a path may hold others. Three characters are the least,
        // so [] is refused.
        if (line.size() < 3 || line.back() != ']' || !Unescape(line.substr(1, line.size() - 2), &r.path) ||
            !IsKeyPath(r.path))
            return false;
        records->push_back(std::move(r));
        return true;
    }
    Value v;
    // A value belongs to the latest key line; before the first there is nothing to put it in.
    if (records->empty() || !ParseValue(line, &v)) return false;
    records->back().values.push_back(std::move(v));
    return true;
}

}  // namespace

std::string ExportRecords(const std::vector<FileRecord>& records) {
    std::string out = Cat({kTitleLine, "\n"});
    for (auto& r : records) {
        out += Cat({"\n[", Escape(r.path), "]\n"});
        for (auto& v : r.values) out += Cat({PrettyValue(v), "\n"});
    }
    out += Cat({"\n", kEndLine, "\n"});
    return out;
}

bool ImportRecords(const std::string& text, std::vector<FileRecord>* records, std::string* why) {
    records->clear();
    size_t at = 0, number = 0;
    bool ended = false;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A closing line without its newline therefore does not count as read.
        if (nl == std::string::npos) break;  // a last line cut off
        std::string_view line(text.data() + at, nl - at);
        at = nl + 1;
        ++number;
        if (ended) {
            *why = Cat({"line ", std::to_string(number), " follows the closing line"});
            return false;
        }
        // Compared before the ';' lines are skipped, since the closing line is one of them.
        if (line == kEndLine) {
            ended = true;
        } else if (!line.empty() && !line.starts_with(";") && !ImportLine(line, records)) {
            *why = Cat({"line ", std::to_string(number), " does not read"});
            return false;
        }
    }
    if (!ended) *why = "it ends before its closing line (cut short)";
    return ended;
}

bool WriteFileAtomically(const std::string& file, const std::string& contents) {
    std::string temp = Cat({file, ".tmp"});
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a write cut short (or planted): unlinking removes the entry
        // itself, never what a link names.
        ::unlink(temp.c_str());
        fd = ::open(temp.c_str(), flags, 0600);
    }
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // write may take fewer bytes than asked, so the loop goes on from done. A result of 0
        // counts as a failure, which keeps it from running for ever.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the name does; the other way round a power cut could leave
    // file naming unwritten contents.
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        saved = ok ? errno : saved;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    SyncFolderOf(file);
    return true;
}

void SyncFolderOf(const std::string& file) {
    size_t slash = file.find_last_of('/');
    // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x". Nothing is reported if the folder
    // cannot be opened.
    std::string dir = slash == std::string::npos ? std::string(".")
                      : slash == 0               ? std::string("/")
                                                 : file.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool ReadWholeFile(const std::string& file, std::string* contents) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Asked of the open descriptor, so it is the file being read that is tested, whatever the path
    // names by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    contents->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // OpenOrRestore turns errno into its message, so close must not disturb it. After a
            // failure contents keeps what was read before it.
            int saved = errno;
            ::close(fd);
            errno = saved;
            return n == 0;
        }
        contents->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace simkm::registry
