// Encoding of the registry file and its readable export.
#include "registry_file.h"

#include <wdm.h>
#include <winfmt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace simkm::registry {

namespace {

// First line of the file. DecodeRecords wants it exactly, so a changed value makes Attach set
// existing files aside as .bad.
constexpr const char* kMagic = "QTR5-REGISTRY 1";

// Joins text with append; chains of operator+ on temporaries draw bogus
// warnings from the optimiser.
std::string Cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p.data(), p.size());
    return out;
}

// Printable ASCII stays as it is; everything else, and the characters that
// delimit fields, become %XXXX.
std::string Escape(const std::u16string& s) {
    std::string out;
    // Line breaks are escaped too, so a name cannot split its line, and so is '%' itself, which
    // lets Unescape reverse the result: a=b becomes a%003Db.
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7F && c != u'%' && c != u'"' && c != u'[' && c != u']' && c != u'=') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(const std::string& s, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out->push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
            continue;
        }
        // A '%' needs four digits after it: with %0041, i + 4 is 4 and the size is 5, while %004
        // fails.
        if (i + 4 >= s.size()) return false;
        unsigned v = 0;
        for (int k = 1; k <= 4; ++k) {
            int d = HexDigit(s[i + k]);
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        out->push_back(static_cast<char16_t>(v));
        i += 4;
    }
    return true;
}

std::string Hex(const std::vector<UCHAR>& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (UCHAR b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool Unhex(const std::string& s, std::vector<UCHAR>* out) {
    // Two digits make a byte, so an odd length is refused; an empty string is valid and gives
    // empty data.
    if (s.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<UCHAR>(hi * 16 + lo));
    }
    return true;
}

// A value line: "name"=type:hex
bool ParseValue(const std::string& line, Value* v) {
    if (line.size() < 2 || line[0] != '"') return false;
    // Escape turns quotes within names into %0022, so the first quote found closes the name. In
    // "Start"=4:03000000 close is 6, the type starts at 8 and the colon is at 9.
    size_t close = line.find('"', 1);
    if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=') return false;
    if (!Unescape(line.substr(1, close - 1), &v->name)) return false;
    size_t colon = line.find(':', close + 2);
    if (colon == std::string::npos) return false;
    std::string type = line.substr(close + 2, colon - close - 2);
    // Ten digits are enough for 4294967295, the largest ULONG; larger ten-digit numbers are
    // refused after the loop.
    if (type.empty() || type.size() > 10) return false;
    unsigned long t = 0;
    for (char c : type) {
        if (c < '0' || c > '9') return false;
        t = t * 10 + static_cast<unsigned long>(c - '0');
    }
    if (t > 0xFFFFFFFFul) return false;
    v->type = static_cast<ULONG>(t);
    return Unhex(line.substr(colon + 1), &v->data);
}

std::string Utf8(const std::u16string& s) { return winfmt::Utf16ToUtf8(s.data(), s.size()); }

std::string PrettyValue(const Value& v) {
    std::string name = v.name.empty() ? std::string("@") : Cat({"\"", Escape(v.name), "\""});
    char buf[64];
    // SetValue takes data of a size that need not fit the type, so the length is checked as well.
    // On a little-endian machine the bytes 03 00 00 00 print as dword:00000003.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        ULONG d;
        memcpy(&d, v.data.data(), 4);
        snprintf(buf, sizeof buf, "dword:%08x", d);
        return Cat({name, "=", buf});
    }
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.data.size() % 2 == 0) {
        std::u16string text(v.data.size() / 2, u'\0');
        memcpy(text.data(), v.data.data(), v.data.size());
        // Text is shown only with exactly one terminator, at the end. With a missing or an
        // embedded one the value falls through to the hex form, which shows the exact bytes.
        bool clean = !text.empty() && text.back() == u'\0' && text.find(u'\0') == text.size() - 1;
        if (clean) {
            text.pop_back();
            return Cat({name, "=", v.type == REG_EXPAND_SZ ? "expand:" : "", "\"", Utf8(text), "\""});
        }
    }
    snprintf(buf, sizeof buf, "hex(%u):", v.type);
    std::string out = Cat({name, "=", buf});
    for (size_t i = 0; i < v.data.size(); ++i) {
        snprintf(buf, sizeof buf, i ? ",%02x" : "%02x", v.data[i]);
        out += buf;
    }
    return out;
}

}  // namespace

std::string EncodeRecords(const std::vector<FileRecord>& records) {
    std::string out = Cat({kMagic, "\n"});
    for (auto& r : records) {
        out += Cat({"[", Escape(r.path), "]\n"});
        for (auto& v : r.values)
            out += Cat({"\"", Escape(v.name), "\"=", std::to_string(v.type), ":", Hex(v.data), "\n"});
    }
    // Marks the file as complete; without it DecodeRecords refuses the text.
    out += "end\n";
    return out;
}

bool DecodeRecords(const std::string& text, std::vector<FileRecord>* records) {
    records->clear();
    size_t at = 0;
    bool first = true, ended = false;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;  // a cut-off file
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (first) {
            if (line != kMagic) return false;
            first = false;
            continue;
        }
        if (ended) return false;
        if (line == "end") {
            ended = true;
        } else if (!line.empty() && line[0] == '[') {
            if (line.back() != ']') return false;
            FileRecord r;
            if (!Unescape(line.substr(1, line.size() - 2), &r.path)) return false;
            records->push_back(std::move(r));
        } else {
            Value v;
            // A value belongs to the key line last read, so one before the first key line makes
            // the file invalid.
            if (records->empty() || !ParseValue(line, &v)) return false;
            records->back().values.push_back(std::move(v));
        }
    }
    // False for empty text as well, since no end line was seen. After a failure records may hold a
    // part of the file, which Attach throws away.
    return ended;
}

std::string ExportRecords(const std::vector<FileRecord>& records) {
    std::string out = "; registry of the simulated machine\n";
    for (auto& r : records) {
        out += Cat({"\n[", Utf8(r.path), "]\n"});
        for (auto& v : r.values) out += Cat({PrettyValue(v), "\n"});
    }
    return out;
}

// Writes a neighbour file, flushes it and renames it over the target, so a reader finds either the
// old contents or the new, and a failure before the rename leaves the old file alone.
bool WriteFileAtomically(const std::string& file, const std::string& contents) {
    std::string temp = Cat({file, ".tmp"});
    // O_TRUNC clears what an interrupted earlier write may have left in the temporary file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        // write may take fewer bytes than asked, so the loop goes on from done.
        done += static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released even when fsync
    // failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    size_t slash = file.find_last_of('/');
    // /a/b gives /a, /f gives / and a bare f gives the current directory.
    std::string dir = slash == std::string::npos || slash == 0 ? std::string(slash == 0 ? "/" : ".") : file.substr(0, slash);
    // The rename changes an entry in the directory, so the directory is flushed too; the result is
    // true whether or not this works.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// False means the file could not be opened, which Attach treats as a store without records;
// contents is then left as it was.
bool ReadWholeFile(const std::string& file, std::string* contents) {
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return false;
    contents->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) contents->append(buf, n);
    fclose(f);
    return true;
}

}  // namespace simkm::registry
