// Names the machine compares as Windows does, without regard to the case of
// ASCII letters: object, registry, device, pipe and service names.
#pragma once

#include <string>
#include <string_view>

namespace simkm {

inline char16_t FoldCase(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

inline std::u16string FoldCase(std::u16string_view text) {
    std::u16string folded(text);
    for (auto& c : folded) c = FoldCase(c);
    return folded;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

}  // namespace simkm
