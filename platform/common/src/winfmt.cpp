// The printf family with the Microsoft C run-time's semantics. One parser serves
// narrow and wide formats; the output has the format's width. Text of the other
// width is converted (narrow text is UTF-8 here). Only floating point goes to the
// C library, one fully specified conversion at a time.
#include <winfmt.h>

#include <guiddef.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utf.h"

namespace winfmt {
namespace {

// Layout of ANSI_STRING and UNICODE_STRING, which live in the kernel headers.
struct CountedString {
    USHORT Length;  // bytes
    // Not read by the formatter; it is declared to match the real structures field by field.
    USHORT MaximumLength;
    const void* Buffer;
};
// Two 2-byte lengths, 4 bytes of padding and an 8-byte pointer.
static_assert(sizeof(CountedString) == 16, "counted string layout");

// Natural leaves the choice to the conversion letter and the format's own width; the other two
// come from a size prefix and override both.
enum class TextWidth { Natural, Narrow, Wide };

// One parsed conversion, with the defaults of a bare "%d". The handlers take it by value, so they
// can clear the zero flag without touching the caller's copy.
struct Field {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: not given
    // Size of the integer argument. Sizes of 8 and 16 still arrive as an int and are cut down
    // after reading.
    int intBits = 32;
    bool longDouble = false;
    TextWidth text = TextWidth::Natural;
};

// Collects the output: into a caller's buffer (counting what does not fit) or
// into a growing string.
template <typename Out>
class Sink {
public:
    // Leaves text_ null, which selects buffer mode in the other methods. With count 0 nothing is
    // stored, so the buffer may then be null.
    Sink(Out* buffer, size_t count) : buffer_(buffer), count_(count) {}
    explicit Sink(std::basic_string<Out>* text) : text_(text) {}

    void Put(Out c) {
        if (text_) {
            // The last slot is kept for the NUL: with a count of 4, indexes 0 to 2 take
            // characters.
            text_->push_back(c);
        } else if (total_ + 1 < count_) {
            buffer_[total_] = c;
        }
        // Advances for dropped characters too, so that Total can tell the caller how large a
        // buffer the whole result needs.
        total_++;
    }
    void Put(const Out* s, size_t n) {
        for (size_t i = 0; i < n; i++) Put(s[i]);
    }
    void Put(const std::basic_string<Out>& s) { Put(s.data(), s.size()); }
    void Fill(Out c, size_t n) {
        if (text_) {
            text_->append(n, c);
        } else {
            // Clipping to the free room keeps a huge field width from looping over characters that
            // would be dropped. With count 10 and 4 already put, 5 slots remain.
            size_t room = total_ + 1 < count_ ? count_ - 1 - total_ : 0;
            for (size_t i = 0; i < n && i < room; i++) buffer_[total_ + i] = c;
        }
        total_ += n;
    }
    // Must follow the last Put or Fill. "abcdef" in a buffer of 4 has a total of 6, so the NUL
    // goes to index 3 and "abc" stays.
    void Finish() {
        if (!text_ && count_ != 0) buffer_[total_ < count_ - 1 ? total_ : count_ - 1] = 0;
    }
    size_t Total() const { return total_; }

private:
    Out* buffer_ = nullptr;
    size_t count_ = 0;
    std::basic_string<Out>* text_ = nullptr;
    size_t total_ = 0;
};

// Casts unit by unit without decoding, so the text must be ASCII. It serves the hex prefixes and
// the results of Extension.
template <typename Out>
std::basic_string<Out> Widen(const char* ascii) {
    std::basic_string<Out> out;
    for (; *ascii; ascii++) out.push_back(static_cast<Out>(*ascii));
    return out;
}

// Appends at most srcLimit units of s (stopping at a NUL when asked), converted to
// Out, without letting out grow beyond outLimit units or splitting a character.
template <typename Out, typename In>
void AppendText(std::basic_string<Out>& out, const In* s, size_t srcLimit, bool stopAtNul, size_t outLimit) {
    // With equal widths the units are copied as they are, without decoding and so without
    // replacement characters.
    if constexpr (sizeof(Out) == sizeof(In)) {
        // Both limits are tested before s[i] is read, so "%.3s" can print three units of a text
        // that has no NUL.
        for (size_t i = 0; i < srcLimit && out.size() < outLimit; i++) {
            if (stopAtNul && s[i] == 0) break;
            out.push_back(static_cast<Out>(s[i]));
        }
    } else {
        size_t pos = 0;
        while (pos < srcLimit) {
            size_t used;
            // srcLimit may be SIZE_MAX for NUL-terminated text. That works because the decoder
            // does not read past a NUL, and the check below ends the loop there.
            char32_t cp = utf::Decode(s + pos, srcLimit - pos, &used);
            if (stopAtNul && cp == 0) break;
            Out units[4];
            size_t n = utf::Encode(cp, units);
            // The limit counts output units, and a character goes in whole or not at all: the euro
            // sign needs three UTF-8 bytes, so a limit of 2 stops before it.
            if (out.size() + n > outLimit) break;
            out.append(units, n);
            pos += used;
        }
    }
}

// Writes prefix and body padded to the field width: spaces before or after, or
// zeros between prefix and body (the C run-time zero-pads text too).
template <typename Out>
void Emit(Sink<Out>& sink, const Field& field, const std::basic_string<Out>& prefix,
          const std::basic_string<Out>& body) {
    size_t length = prefix.size() + body.size();
    size_t pad = static_cast<size_t>(field.width) > length ? field.width - length : 0;
    if (!field.left && !field.zero) sink.Fill(' ', pad);
    sink.Put(prefix);
    if (!field.left && field.zero) sink.Fill('0', pad);
    sink.Put(body);
    if (field.left) sink.Fill(' ', pad);
}

template <typename Out>
class Formatter {
public:
    // Holds a pointer to the argument list, so that the reads made in different methods all
    // advance the same list.
    Formatter(Sink<Out>& sink, va_list* args) : sink_(sink), args_(args) {}

    // Answers false for a malformed format.
    bool Run(const Out* format) {
        const Out* p = format;
        while (*p) {
            if (*p != '%') {
                sink_.Put(*p++);
                continue;
            }
            p++;
            // An extension is recognised only directly after the percent sign, with no flags or
            // width between.
            if (*p == '!') {
                if (!Extension(&p)) return false;
                continue;
            }
            Field field;
            if (!ParseField(&p, &field)) return false;
            // When the format ends inside a conversion, *p is the NUL. Convert refuses it, so the
            // step below does not move past the end.
            if (!Convert(*p, &field)) return false;
            p++;
        }
        return true;
    }

private:
    static bool Digit(Out c) { return c >= '0' && c <= '9'; }

    // Reads no digits as 0, so a missing width is 0 and "%.f" has precision 0.
    bool Number(const Out** p, int* value) {
        long long n = 0;
        while (Digit(**p)) {
            n = n * 10 + (**p - '0');
            // Checked after each digit, so n cannot overflow however long the number is;
            // 2147483648 is the first value refused.
            if (n > INT_MAX) return false;
            (*p)++;
        }
        *value = static_cast<int>(n);
        return true;
    }

    bool ParseField(const Out** pp, Field* field) {
        const Out*& p = *pp;
        for (;; p++) {
            if (*p == '-')
                field->left = true;
            else if (*p == '+')
                field->plus = true;
            else if (*p == ' ')
                field->space = true;
            else if (*p == '#')
                field->alt = true;
            else if (*p == '0')
                field->zero = true;
            else
                break;
        }
        if (*p == '*') {
            int w = va_arg(*args_, int);
            if (w < 0) {
                field->left = true;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            field->width = w;
            p++;
        } else if (!Number(&p, &field->width)) {
            return false;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                int prec = va_arg(*args_, int);
                field->precision = prec < 0 ? -1 : prec;
                p++;
            } else if (!Number(&p, &field->precision)) {
                return false;
            }
        }
        ParseSize(&p, field);
        return true;
    }

    static void ParseSize(const Out** pp, Field* field) {
        const Out*& p = *pp;
        switch (*p) {
        case 'h':
            p++;
            // The conversion letter is not known yet, so h sets both the text width and the
            // integer size, and the handler uses the one that applies.
            field->text = TextWidth::Narrow;
            field->intBits = 16;
            if (*p == 'h') {
                field->intBits = 8;
                p++;
            }
            break;
        case 'l':
            p++;
            if (*p == 'l') {
                field->intBits = 64;
                p++;
            } else {
                // intBits stays 32, because a Windows long has 32 bits; "%ld" therefore takes a
                // 32-bit argument.
                field->text = TextWidth::Wide;
            }
            break;
        case 'w':
            p++;
            field->text = TextWidth::Wide;
            break;
        case 'L':
            p++;
            field->longDouble = true;
            field->intBits = 64;
            break;
        case 'I':
            p++;
            // The second character is read only when the first matched, so the look-ahead cannot
            // pass the NUL.
            if (p[0] == '3' && p[1] == '2') {
                field->intBits = 32;
                p += 2;
            } else if (p[0] == '6' && p[1] == '4') {
                field->intBits = 64;
                p += 2;
            } else {
                field->intBits = 8 * sizeof(void*);
            }
            break;
        case 'z':
        case 't':
            p++;
            field->intBits = 8 * sizeof(size_t);
            break;
        case 'j':
            p++;
            field->intBits = 64;
            break;
        default:
            break;
        }
    }

    bool Convert(Out conversion, Field* field) {
        switch (conversion) {
        case 'd':
        case 'i':
            Signed(*field);
            return true;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            Unsigned(*field, static_cast<char>(conversion));
            return true;
        case 'p':
            Pointer(*field);
            return true;
        case 'c':
        case 'C':
            Character(*field, conversion == 'C');
            return true;
        case 's':
        case 'S':
            String(*field, conversion == 'S');
            return true;
        case 'Z':
            Counted(*field);
            return true;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            Floating(*field, static_cast<char>(conversion));
            return true;
        // The pointer is still taken from the list, so that later conversions get their own
        // arguments.
        case 'n':
            (void)va_arg(*args_, void*);  // refused: never written through
            return true;
        // Takes no argument and ignores flags and width.
        case '%':
            sink_.Put('%');
            return true;
        default:
            return false;
        }
    }

    // A size prefix wins over the letter. Without one, s follows the format's width and S takes
    // the other: in a wide format "%s" reads UTF-16 and "%S" reads narrow text.
    bool WideText(const Field& field, bool other) const {
        if (field.text == TextWidth::Narrow) return false;
        if (field.text == TextWidth::Wide) return true;
        bool naturalWide = sizeof(Out) == 2;
        return other ? !naturalWide : naturalWide;
    }

    unsigned long long ReadUnsigned(int bits) {
        if (bits == 64) return va_arg(*args_, unsigned long long);
        // Smaller integers are promoted to int when passed through an ellipsis, so they are read
        // as such and then truncated: "%hhx" of 0x1FF prints ff.
        unsigned int v = va_arg(*args_, unsigned int);
        if (bits == 16) return static_cast<uint16_t>(v);
        if (bits == 8) return static_cast<uint8_t>(v);
        return v;
    }

    long long ReadSigned(int bits) {
        if (bits == 64) return va_arg(*args_, long long);
        int v = va_arg(*args_, int);
        // The narrowing cast restores the sign: "%hd" of 0xFFFF prints -1.
        if (bits == 16) return static_cast<int16_t>(v);
        if (bits == 8) return static_cast<int8_t>(v);
        return v;
    }

    // Digits of value in the base, at least precision of them (none for a zero
    // value with precision 0).
    static std::basic_string<Out> Digits(unsigned long long value, unsigned base, bool upper, int precision) {
        const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // Has room for 64 digits; the longest case here, a 64-bit value in octal, needs 22.
        char reversed[64];
        size_t n = 0;
        while (value != 0) {
            reversed[n++] = digits[value % base];
            value /= base;
        }
        // At least one digit by default, so zero prints as "0". With precision 5, the two digits
        // of 42 get three zeros in front.
        size_t minimum = precision < 0 ? 1 : static_cast<size_t>(precision);
        std::basic_string<Out> out;
        if (minimum > n) out.append(minimum - n, '0');
        while (n > 0) out.push_back(static_cast<Out>(reversed[--n]));
        return out;
    }

    void Signed(Field field) {
        long long value = ReadSigned(field.intBits);
        unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        std::basic_string<Out> prefix;
        if (value < 0)
            prefix.push_back('-');
        else if (field.plus)
            prefix.push_back('+');
        else if (field.space)
            prefix.push_back(' ');
        if (field.precision >= 0 || field.left) field.zero = false;
        Emit(sink_, field, prefix, Digits(magnitude, 10, false, field.precision));
    }

    void Unsigned(Field field, char conversion) {
        unsigned long long value = ReadUnsigned(field.intBits);
        unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        std::basic_string<Out> digits = Digits(value, base, conversion == 'X', field.precision);
        std::basic_string<Out> prefix;
        // Adds a zero only where none leads already: 8 prints as "010", and a zero value with
        // precision 0, which has no digits, still prints "0".
        if (field.alt && base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(digits.begin(), '0');
        // Zero gets no prefix. Keeping the prefix apart from the digits lets Emit pad between
        // them: "%#06x" of 255 prints 0x00ff.
        if (field.alt && base == 16 && value != 0) prefix = Widen<Out>(conversion == 'X' ? "0X" : "0x");
        if (field.precision >= 0 || field.left) field.zero = false;
        Emit(sink_, field, prefix, digits);
    }

    void Pointer(Field field) {
        auto value = reinterpret_cast<uintptr_t>(va_arg(*args_, void*));
        if (field.left) field.zero = false;
        // The precision of two digits per byte gives 16 uppercase digits without 0x, so a null
        // pointer prints as sixteen zeros.
        Emit(sink_, field, {}, Digits(value, 16, true, 2 * sizeof(void*)));
    }

    // A NUL character is printed as one.
    template <typename In>
    static void AppendCharacter(std::basic_string<Out>* body, In c) {
        if (c == 0)
            body->push_back(0);
        else
            AppendText(*body, &c, 1, false, SIZE_MAX);
    }

    void Character(Field field, bool other) {
        int value = va_arg(*args_, int);
        std::basic_string<Out> body;
        if (WideText(field, other))
            AppendCharacter(&body, static_cast<char16_t>(value));
        else
            AppendCharacter(&body, static_cast<char>(value));
        if (field.left) field.zero = false;
        Emit(sink_, field, {}, body);
    }

    size_t PrecisionLimit(const Field& field) const {
        return field.precision < 0 ? SIZE_MAX : static_cast<size_t>(field.precision);
    }

    void Null(const Field& field, std::basic_string<Out>* body) const {
        // The precision cuts this text as well: "%.3s" of a null pointer prints "(nu".
        AppendText(*body, "(null)", 6, false, PrecisionLimit(field));
    }

    template <typename In>
    void AppendString(const Field& field, std::basic_string<Out>* body) {
        const In* s = va_arg(*args_, const In*);
        if (s)
            AppendText(*body, s, SIZE_MAX, true, PrecisionLimit(field));
        else
            Null(field, body);
    }

    void String(Field field, bool other) {
        std::basic_string<Out> body;
        if (WideText(field, other))
            AppendString<char16_t>(field, &body);
        else
            AppendString<char>(field, &body);
        if (field.left) field.zero = false;
        Emit(sink_, field, {}, body);
    }

    void Counted(Field field) {
        const auto* s = va_arg(*args_, const CountedString*);
        std::basic_string<Out> body;
        size_t limit = PrecisionLimit(field);
        if (!s || !s->Buffer) {
            Null(field, &body);
        } else if (WideText(field, false)) {
            // Length counts bytes, so 6 means three UTF-16 units. The text is not cut at a NUL,
            // since its length is known.
            AppendText(body, static_cast<const char16_t*>(s->Buffer), s->Length / 2, false, limit);
        } else {
            AppendText(body, static_cast<const char*>(s->Buffer), s->Length, false, limit);
        }
        if (field.left) field.zero = false;
        Emit(sink_, field, {}, body);
    }

    // The C library formats the number; the field width is applied here so that a
    // huge width costs no huge temporary.
    void Floating(Field field, char conversion) {
        // Rebuilds the conversion without width and zero flag, which Emit applies later: "%+08.2f"
        // becomes "%+.*f".
        std::string format = "%";
        if (field.plus) format += '+';
        if (field.space) format += ' ';
        if (field.alt) format += '#';
        format += ".*";
        if (field.longDouble) format += 'L';
        format += conversion;
        int precision = field.precision;
        // Thirteen hex digits hold the 52 fraction bits of a double exactly; the other conversions
        // use the standard default of 6.
        if (precision < 0) precision = (conversion == 'a' || conversion == 'A') ? 13 : 6;
        bool finite;
        // The type read must match the argument passed, since a long double and a double are
        // passed differently.
        std::vector<char> text = field.longDouble ? FloatingText<long double>(format, precision, &finite)
                                                  : FloatingText<double>(format, precision, &finite);
        size_t split = 0;
        // A sign moves to the prefix so that zeros follow it: "%08.2f" of -3.5 prints -0003.50.
        if (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) split = 1;
        // For hex floats the 0x joins the prefix too. Testing for '0' leaves "inf" and "nan"
        // whole.
        if ((conversion == 'a' || conversion == 'A') && text.size() >= split + 2 && text[split] == '0') split += 2;
        std::basic_string<Out> prefix(text.begin(), text.begin() + split);
        std::basic_string<Out> body(text.begin() + split, text.end());
        // Infinities and NaNs are padded with spaces, as zeros in front of a word would make no
        // number.
        if (field.left || !finite) field.zero = false;
        Emit(sink_, field, prefix, body);
    }

    template <typename T>
    std::vector<char> FloatingText(const std::string& format, int precision, bool* finite) {
        T value = va_arg(*args_, T);
        *finite = std::isfinite(value);
        return Snprintf(format.c_str(), precision, value);
    }

    template <typename T>
    static std::vector<char> Snprintf(const char* format, int precision, T value) {
        // The first call measures and the second writes. The value was read from the list
        // beforehand, so both calls format the same argument.
        int n = std::snprintf(nullptr, 0, format, precision, value);
        // A failed conversion yields empty text, which leaves just the padding in the output.
        if (n <= 0) return {};
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::snprintf(text.data(), text.size(), format, precision, value);
        // Drops the NUL that snprintf needed room for.
        text.pop_back();
        return text;
    }

    // %!STATUS!, %!HRESULT! and %!GUID!; p points at the first '!'.
    bool Extension(const Out** pp) {
        const Out* name = *pp + 1;
        const Out* end = name;
        while (*end && *end != '!') end++;
        // Without a closing '!' the whole format counts as malformed.
        if (*end != '!') return false;
        std::string word;
        for (const Out* q = name; q < end; q++) word.push_back(static_cast<char>(*q));
        *pp = end + 1;
        // The longest result is a GUID with braces and dashes: 38 characters and the NUL.
        char text[48];
        if (word == "STATUS" || word == "HRESULT") {
            std::snprintf(text, sizeof text, "0x%08X", va_arg(*args_, unsigned int));
        } else if (word == "GUID") {
            const GUID* g = va_arg(*args_, const GUID*);
            if (g) {
                std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                              static_cast<unsigned>(g->Data1), g->Data2, g->Data3, g->Data4[0], g->Data4[1],
                              g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
            } else {
                std::snprintf(text, sizeof text, "(null)");
            }
        } else {
            // The type of the argument is unknown here, so nothing can be read for it and
            // formatting stops.
            return false;
        }
        sink_.Put(Widen<Out>(text));
        return true;
    }

    Sink<Out>& sink_;
    va_list* args_;
};

template <typename Out>
int FormatInto(Sink<Out>& sink, const Out* format, va_list args) {
    if (!format) {
        sink.Finish();
        return -1;
    }
    va_list copy;
    // Works on a copy, which leaves the caller's list where it was. A local va_list also has an
    // address of the right type; where va_list is an array, the parameter has decayed to a
    // pointer.
    va_copy(copy, args);
    Formatter<Out> formatter(sink, &copy);
    bool ok = formatter.Run(format);
    va_end(copy);
    // Runs before the result is judged, so a malformed format also leaves a terminated buffer,
    // holding the text produced up to the error.
    sink.Finish();
    // A total above INT_MAX does not fit the return type and is reported like a malformed format.
    if (!ok || sink.Total() > static_cast<size_t>(INT_MAX)) return -1;
    return static_cast<int>(sink.Total());
}

template <typename Out>
std::basic_string<Out> FormatToString(const Out* format, va_list args) {
    std::basic_string<Out> text;
    Sink<Out> sink(&text);
    // The result is not looked at: a malformed format gives the text produced before the error,
    // and a null format an empty string.
    FormatInto(sink, format, args);
    return text;
}

template <typename Out, typename In>
std::basic_string<Out> Convert(const In* text, size_t length) {
    std::basic_string<Out> out;
    // Null text gives an empty string. NULs inside the given length are converted like other
    // characters.
    if (text) AppendText(out, text, length, false, SIZE_MAX);
    return out;
}

}  // namespace

// A null buffer with count 0 just measures the result.
int FormatV(char* buffer, size_t count, const char* format, va_list args) {
    Sink<char> sink(buffer, count);
    return FormatInto(sink, format, args);
}

int FormatV(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
    Sink<char16_t> sink(buffer, count);
    return FormatInto(sink, format, args);
}

int Format(char* buffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatV(buffer, count, format, args);
    va_end(args);
    return n;
}

int Format(char16_t* buffer, size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatV(buffer, count, format, args);
    va_end(args);
    return n;
}

std::string ToString(const char* format, va_list args) { return FormatToString(format, args); }
std::u16string ToString(const char16_t* format, va_list args) { return FormatToString(format, args); }

std::string Utf16ToUtf8(const char16_t* text, size_t length) { return Convert<char>(text, length); }
std::string Utf16ToUtf8(const char16_t* text) {
    return text ? Convert<char>(text, std::char_traits<char16_t>::length(text)) : std::string();
}
std::u16string Utf8ToUtf16(const char* text, size_t length) { return Convert<char16_t>(text, length); }
std::u16string Utf8ToUtf16(const char* text) {
    return text ? Convert<char16_t>(text, std::strlen(text)) : std::u16string();
}

}  // namespace winfmt
