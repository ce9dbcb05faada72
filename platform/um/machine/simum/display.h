// What windows have painted: every window's DC records its drawing as a
// display list, which the renderers (headless for tests, X11 for a screen)
// compose into the picture of a top-level window. For tests and tools.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace simum {

// Pixels of an image or icon: 32-bit BGRA, premultiplied, top-down rows.
struct Pixels {
    LONG width = 0;
    LONG height = 0;
    std::vector<uint32_t> bgra;
};

struct DrawOp {
    enum Kind { Fill, Frame, Text, FocusRect, Edge, Image };
    Kind kind = Fill;
    HWND window = nullptr;  // who drew it
    RECT rect = {};         // in the top-level window's client coordinates once composed
    COLORREF color = 0;     // fill, frame and text colour
    COLORREF back = 0;      // text background when opaque
    bool opaque = false;
    std::u16string text;  // as drawn, "&" prefixes resolved
    LOGFONTW font = {};
    UINT format = 0;  // DrawText flags
    BYTE alpha = 255;
    std::shared_ptr<const Pixels> image;  // Image: what is drawn into rect
};

// Paints what needs painting in the window and its visible descendants (on
// this thread, which must own them) and answers their display lists in
// drawing order (parents before children), in the window's client
// coordinates.
std::vector<DrawOp> Compose(HWND topLevel);

// The text ops of a composed list that lie inside rect (for tests).
std::vector<DrawOp> TextIn(const std::vector<DrawOp>& ops, const RECT& rect);

}  // namespace simum
