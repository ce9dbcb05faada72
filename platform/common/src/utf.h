// Code point decoding and encoding for UTF-8 and UTF-16. Broken input never
// stops a conversion: each bad unit becomes U+FFFD. Decoders read one unit at a
// time and check each before reading on, so a NUL-terminated string can be
// decoded with an unlimited length without reading past its NUL.
#pragma once

#include <stddef.h>

namespace winfmt::utf {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from at most avail bytes (avail > 0); used gets the
// bytes taken.
inline char32_t DecodeUtf8(const char* text, size_t avail, size_t* used) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char lead = s[0];
    *used = 1;
    if (lead < 0x80) return lead;
    size_t extra;
    char32_t cp, min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return kReplacement;
    }
    for (size_t i = 1; i <= extra; i++) {
        if (i >= avail || (s[i] & 0xC0) != 0x80) return kReplacement;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    *used = extra + 1;
    return cp;
}

// Decodes one code point from at most avail UTF-16 units (avail > 0).
inline char32_t DecodeUtf16(const char16_t* s, size_t avail, size_t* used) {
    char16_t first = s[0];
    *used = 1;
    if (first < 0xD800 || first > 0xDFFF) return first;
    if (first >= 0xDC00 || avail < 2) return kReplacement;
    char16_t second = s[1];
    if (second < 0xDC00 || second > 0xDFFF) return kReplacement;
    *used = 2;
    return 0x10000 + ((char32_t(first) - 0xD800) << 10) + (char32_t(second) - 0xDC00);
}

inline char32_t Decode(const char* s, size_t avail, size_t* used) { return DecodeUtf8(s, avail, used); }
inline char32_t Decode(const char16_t* s, size_t avail, size_t* used) { return DecodeUtf16(s, avail, used); }

inline bool Valid(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Encodes cp (invalid ones as U+FFFD) into out; answers the units written.
inline size_t Encode(char32_t cp, char* out) {
    if (!Valid(cp)) cp = kReplacement;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline size_t Encode(char32_t cp, char16_t* out) {
    if (!Valid(cp)) cp = kReplacement;
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

}  // namespace winfmt::utf
