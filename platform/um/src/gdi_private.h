// Inside GDI: objects, device contexts and the windows' display lists.
#pragma once

#include <simum/display.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qtr5um::gdi {

struct Object {
    explicit Object(UINT k) : kind(k) {}
    UINT kind;  // OBJ_FONT, OBJ_BRUSH, OBJ_BITMAP
    bool stock = false;
    LOGFONTW font = {};
    COLORREF color = 0;
    bool nullBrush = false;
    std::shared_ptr<simum::Pixels> pixels;  // a bitmap's
};

struct DcState {
    Object* font = nullptr;
    Object* brush = nullptr;
    Object* bitmap = nullptr;
    COLORREF textColor = RGB(0, 0, 0);
    COLORREF backColor = RGB(255, 255, 255);
    int backMode = OPAQUE;
    POINT origin = {0, 0};  // the viewport origin
};

struct Dc {
    HWND window = nullptr;  // null: a memory DC drawing into its bitmap
    DcState state;
    std::vector<DcState> saved;
};

Dc* DcOf(HDC hdc);
Object* ObjectOf(HGDIOBJ handle);
Object* DefaultFont();
// Appends an op to the window's display list (a memory DC draws pixels instead).
void Record(Dc& dc, simum::DrawOp op);
// A window's display list starts again (BeginPaint).
void ClearDisplay(HWND window);
std::vector<simum::DrawOp> DisplayOf(HWND window);
void ForgetDisplay(HWND window);

// Text size of the font: every character the average width.
SIZE TextSize(const LOGFONTW& font, size_t characters);
TEXTMETRICW MetricsOf(const LOGFONTW& font);

// The pixels of an icon (null when the handle is none).
std::shared_ptr<const simum::Pixels> IconPixels(HICON icon);

}  // namespace qtr5um::gdi
