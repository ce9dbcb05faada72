// GDI: objects, device contexts and drawing. A window's DC appends to the
// window's display list; a memory DC draws into its selected bitmap.
#include "gdi_private.h"
#include "user_private.h"

#include <algorithm>

using namespace qtr5um;
using namespace qtr5um::gdi;

namespace qtr5um::gdi {

namespace {

std::mutex& DisplaysLock() {
    static std::mutex m;
    return m;
}
std::map<HWND, std::vector<simum::DrawOp>>& Displays() {
    static auto* m = new std::map<HWND, std::vector<simum::DrawOp>>;
    return *m;
}

Object* StockBrush(COLORREF color, bool none) {
    auto* o = new Object(OBJ_BRUSH);
    o->stock = true;
    o->color = color;
    o->nullBrush = none;
    return o;
}

// Pixels of a memory DC's bitmap: solid fills and alpha blends.
void FillPixels(simum::Pixels& pixels, RECT r, COLORREF color) {
    uint32_t value = 0xFF000000u | (GetRValue(color) << 16) | (GetGValue(color) << 8) | GetBValue(color);
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min(r.bottom, pixels.height); ++y)
        for (LONG x = std::max<LONG>(r.left, 0); x < std::min(r.right, pixels.width); ++x)
            pixels.bgra[static_cast<size_t>(y * pixels.width + x)] = value;
}

}  // namespace

Dc* DcOf(HDC hdc) { return reinterpret_cast<Dc*>(hdc); }
Object* ObjectOf(HGDIOBJ handle) { return static_cast<Object*>(handle); }

Object* DefaultFont() {
    static Object* font = [] {
        auto* o = new Object(OBJ_FONT);
        o->stock = true;
        o->font.lfHeight = -11;  // 8 points at 96 dots per inch
        o->font.lfWeight = FW_NORMAL;
        o->font.lfCharSet = DEFAULT_CHARSET;
        const char16_t face[] = u"MS Shell Dlg";
        std::copy(std::begin(face), std::end(face), o->font.lfFaceName);
        return o;
    }();
    return font;
}

void Record(Dc& dc, simum::DrawOp op) {
    OffsetRect(&op.rect, dc.state.origin.x, dc.state.origin.y);
    if (!dc.window) {
        Object* bitmap = dc.state.bitmap;
        if (bitmap && bitmap->pixels && (op.kind == simum::DrawOp::Fill))
            FillPixels(*bitmap->pixels, op.rect, op.color);
        return;
    }
    op.window = dc.window;
    std::lock_guard<std::mutex> g(DisplaysLock());
    Displays()[dc.window].push_back(std::move(op));
}

void ClearDisplay(HWND window) {
    std::lock_guard<std::mutex> g(DisplaysLock());
    Displays()[window].clear();
}

std::vector<simum::DrawOp> DisplayOf(HWND window) {
    std::lock_guard<std::mutex> g(DisplaysLock());
    auto it = Displays().find(window);
    return it == Displays().end() ? std::vector<simum::DrawOp>() : it->second;
}

void ForgetDisplay(HWND window) {
    std::lock_guard<std::mutex> g(DisplaysLock());
    Displays().erase(window);
}

TEXTMETRICW MetricsOf(const LOGFONTW& font) {
    LONG height = font.lfHeight < 0 ? -font.lfHeight : (font.lfHeight ? font.lfHeight : 11);
    TEXTMETRICW tm = {};
    tm.tmHeight = height + 2;
    tm.tmAscent = height;
    tm.tmDescent = 2;
    tm.tmAveCharWidth = std::max<LONG>(1, (height * 6 + 5) / 11) + (font.lfWeight >= FW_BOLD ? 1 : 0);
    tm.tmMaxCharWidth = tm.tmAveCharWidth * 2;
    tm.tmWeight = font.lfWeight ? font.lfWeight : FW_NORMAL;
    tm.tmCharSet = font.lfCharSet;
    return tm;
}

SIZE TextSize(const LOGFONTW& font, size_t characters) {
    TEXTMETRICW tm = MetricsOf(font);
    return SIZE{static_cast<LONG>(characters) * tm.tmAveCharWidth, tm.tmHeight};
}

}  // namespace qtr5um::gdi

namespace {

Dc* CheckedDc(HDC hdc) {
    if (!hdc) SetLastError(ERROR_INVALID_HANDLE);
    return DcOf(hdc);
}

const LOGFONTW& FontOf(const Dc& dc) { return (dc.state.font ? dc.state.font : DefaultFont())->font; }

}  // namespace

HDC WINAPI CreateCompatibleDC(HDC) { return reinterpret_cast<HDC>(new Dc); }

BOOL WINAPI DeleteDC(HDC hdc) {
    if (!hdc) return FALSE;
    delete DcOf(hdc);
    return TRUE;
}

int WINAPI SaveDC(HDC hdc) {
    Dc* dc = CheckedDc(hdc);
    if (!dc) return 0;
    dc->saved.push_back(dc->state);
    return static_cast<int>(dc->saved.size());
}

BOOL WINAPI RestoreDC(HDC hdc, int nSavedDC) {
    Dc* dc = CheckedDc(hdc);
    if (!dc || dc->saved.empty()) return FALSE;
    size_t level = nSavedDC < 0 ? dc->saved.size() + 1 + nSavedDC : static_cast<size_t>(nSavedDC);
    if (level < 1 || level > dc->saved.size()) return FALSE;
    dc->state = dc->saved[level - 1];
    dc->saved.resize(level - 1);
    return TRUE;
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
    Dc* dc = CheckedDc(hdc);
    Object* o = ObjectOf(h);
    if (!dc || !o) return nullptr;
    Object** slot = o->kind == OBJ_FONT ? &dc->state.font : o->kind == OBJ_BRUSH ? &dc->state.brush : &dc->state.bitmap;
    Object* old = *slot;
    *slot = o;
    if (!old && o->kind == OBJ_FONT) old = DefaultFont();
    if (!old) old = static_cast<Object*>(GetStockObject(o->kind == OBJ_BRUSH ? WHITE_BRUSH : DEFAULT_GUI_FONT));
    return old;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    Object* o = ObjectOf(ho);
    if (!o) return FALSE;
    if (!o->stock) delete o;
    return TRUE;
}

HGDIOBJ WINAPI GetStockObject(int i) {
    static Object* white = StockBrush(RGB(255, 255, 255), false);
    static Object* black = StockBrush(RGB(0, 0, 0), false);
    static Object* none = StockBrush(0, true);
    switch (i) {
    case WHITE_BRUSH:
        return white;
    case BLACK_BRUSH:
        return black;
    case NULL_BRUSH:
        return none;
    case DEFAULT_GUI_FONT:
    case SYSTEM_FONT:
        return DefaultFont();
    default:
        return nullptr;
    }
}

HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type) {
    Dc* dc = CheckedDc(hdc);
    if (!dc) return nullptr;
    switch (type) {
    case OBJ_FONT:
        return dc->state.font ? dc->state.font : DefaultFont();
    case OBJ_BRUSH:
        return dc->state.brush ? dc->state.brush : GetStockObject(WHITE_BRUSH);
    case OBJ_BITMAP:
        return dc->state.bitmap;
    default:
        return nullptr;
    }
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv) {
    Object* o = ObjectOf(h);
    if (!o) return 0;
    if (o->kind == OBJ_FONT) {
        if (!pv) return sizeof(LOGFONTW);
        if (c < static_cast<int>(sizeof(LOGFONTW))) return 0;
        memcpy(pv, &o->font, sizeof(LOGFONTW));
        return sizeof(LOGFONTW);
    }
    if (o->kind == OBJ_BITMAP && o->pixels) {
        if (!pv) return sizeof(BITMAP);
        if (c < static_cast<int>(sizeof(BITMAP))) return 0;
        BITMAP b = {0, o->pixels->width, o->pixels->height, o->pixels->width * 4, 1, 32, o->pixels->bgra.data()};
        memcpy(pv, &b, sizeof b);
        return sizeof(BITMAP);
    }
    return 0;
}

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf) {
    if (!lplf) return nullptr;
    auto* o = new Object(OBJ_FONT);
    o->font = *lplf;
    return reinterpret_cast<HFONT>(o);
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    auto* o = new Object(OBJ_BRUSH);
    o->color = color;
    return reinterpret_cast<HBRUSH>(o);
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC, int cx, int cy) {
    if (cx <= 0 || cy <= 0) return nullptr;
    auto* o = new Object(OBJ_BITMAP);
    o->pixels = std::make_shared<simum::Pixels>();
    o->pixels->width = cx;
    o->pixels->height = cy;
    o->pixels->bgra.assign(static_cast<size_t>(cx) * static_cast<size_t>(cy), 0);
    return reinterpret_cast<HBITMAP>(o);
}

HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT, void** ppvBits, HANDLE, DWORD) {
    // 32-bit top-down or bottom-up; the rows are kept top-down here, so a
    // bottom-up caller is refused rather than given its rows reversed.
    if (!pbmi || pbmi->bmiHeader.biBitCount != 32 || pbmi->bmiHeader.biCompression != BI_RGB ||
        pbmi->bmiHeader.biHeight >= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBITMAP bitmap = CreateCompatibleBitmap(hdc, pbmi->bmiHeader.biWidth, -pbmi->bmiHeader.biHeight);
    if (bitmap && ppvBits) *ppvBits = ObjectOf(bitmap)->pixels->bgra.data();
    return bitmap;
}

namespace {

// Sets one field of a DC's state and answers the old value (failed on a bad DC).
template <class T>
T SwapState(HDC hdc, T DcState::*field, T value, T failed) {
    Dc* dc = CheckedDc(hdc);
    if (!dc) return failed;
    T old = dc->state.*field;
    dc->state.*field = value;
    return old;
}

}  // namespace

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) {
    return SwapState(hdc, &DcState::textColor, color, static_cast<COLORREF>(CLR_INVALID));
}

COLORREF WINAPI GetTextColor(HDC hdc) {
    Dc* dc = CheckedDc(hdc);
    return dc ? dc->state.textColor : CLR_INVALID;
}

COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color) {
    return SwapState(hdc, &DcState::backColor, color, static_cast<COLORREF>(CLR_INVALID));
}

COLORREF WINAPI GetBkColor(HDC hdc) {
    Dc* dc = CheckedDc(hdc);
    return dc ? dc->state.backColor : CLR_INVALID;
}

int WINAPI SetBkMode(HDC hdc, int mode) { return SwapState(hdc, &DcState::backMode, mode, 0); }

BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c, const INT*) {
    Dc* dc = CheckedDc(hdc);
    if (!dc) return FALSE;
    if ((options & ETO_OPAQUE) && lprect) {
        simum::DrawOp fill;
        fill.kind = simum::DrawOp::Fill;
        fill.rect = *lprect;
        fill.color = dc->state.backColor;
        Record(*dc, fill);
    }
    if (!lpString || !c) return TRUE;
    SIZE size = TextSize(FontOf(*dc), c);
    simum::DrawOp op;
    op.kind = simum::DrawOp::Text;
    op.rect = RECT{x, y, x + size.cx, y + size.cy};
    op.text.assign(lpString, c);
    op.font = FontOf(*dc);
    op.color = dc->state.textColor;
    op.back = dc->state.backColor;
    op.opaque = dc->state.backMode == OPAQUE && !(options & ETO_OPAQUE);
    Record(*dc, op);
    return TRUE;
}

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c) {
    return ExtTextOutW(hdc, x, y, 0, nullptr, lpString, c < 0 ? 0 : static_cast<UINT>(c), nullptr);
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR, int c, LPSIZE psizl) {
    Dc* dc = CheckedDc(hdc);
    if (!dc || !psizl || c < 0) return FALSE;
    *psizl = TextSize(FontOf(*dc), static_cast<size_t>(c));
    return TRUE;
}

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm) {
    Dc* dc = CheckedDc(hdc);
    if (!dc || !lptm) return FALSE;
    *lptm = MetricsOf(FontOf(*dc));
    return TRUE;
}

BOOL WINAPI AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc, int, int, int,
                       int, BLENDFUNCTION ftn) {
    Dc* dest = CheckedDc(hdcDest);
    Dc* source = CheckedDc(hdcSrc);
    if (!dest || !source || !source->state.bitmap || !source->state.bitmap->pixels) return FALSE;
    simum::DrawOp op;
    op.kind = simum::DrawOp::Image;
    op.rect = RECT{xoriginDest, yoriginDest, xoriginDest + wDest, yoriginDest + hDest};
    op.image = std::make_shared<simum::Pixels>(*source->state.bitmap->pixels);
    op.alpha = ftn.SourceConstantAlpha;
    Record(*dest, op);
    return TRUE;
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD) {
    BLENDFUNCTION opaque = {AC_SRC_OVER, 0, 255, 0};
    return AlphaBlend(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, opaque);
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    Dc* dc = CheckedDc(hdc);
    if (!dc) return FALSE;
    RECT r = {left, top, right, bottom};
    Object* brush = dc->state.brush;
    if (!brush || !brush->nullBrush) FillRect(hdc, &r, reinterpret_cast<HBRUSH>(GetCurrentObject(hdc, OBJ_BRUSH)));
    simum::DrawOp frame;
    frame.kind = simum::DrawOp::Frame;
    frame.rect = r;
    Record(*dc, frame);
    return TRUE;
}

int WINAPI GetDeviceCaps(HDC, int index) {
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return 96;
    case HORZRES:
        return 1920;
    case VERTRES:
        return 1080;
    case BITSPIXEL:
        return 32;
    default:
        return 0;
    }
}

BOOL WINAPI GetViewportOrgEx(HDC hdc, LPPOINT lppoint) {
    Dc* dc = CheckedDc(hdc);
    if (!dc || !lppoint) return FALSE;
    *lppoint = dc->state.origin;
    return TRUE;
}

BOOL WINAPI SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt) {
    Dc* dc = CheckedDc(hdc);
    if (!dc) return FALSE;
    if (lppt) *lppt = dc->state.origin;
    dc->state.origin = POINT{x, y};
    return TRUE;
}

// The User32 side of drawing.

namespace {

int RecordBrushOp(HDC hDC, const RECT* lprc, HBRUSH hbr, simum::DrawOp::Kind kind) {
    Dc* dc = CheckedDc(hDC);
    Object* brush = ObjectOf(hbr);
    if (!dc || !lprc || !brush) return 0;
    if (brush->nullBrush) return 1;
    simum::DrawOp op;
    op.kind = kind;
    op.rect = *lprc;
    op.color = brush->color;
    Record(*dc, op);
    return 1;
}

}  // namespace

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    return RecordBrushOp(hDC, lprc, hbr, simum::DrawOp::Fill);
}

int WINAPI FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
    return RecordBrushOp(hDC, lprc, hbr, simum::DrawOp::Frame);
}

BOOL WINAPI DrawFocusRect(HDC hDC, const RECT* lprc) {
    Dc* dc = CheckedDc(hDC);
    if (!dc || !lprc) return FALSE;
    simum::DrawOp op;
    op.kind = simum::DrawOp::FocusRect;
    op.rect = *lprc;
    Record(*dc, op);
    return TRUE;
}

BOOL WINAPI DrawEdge(HDC hdc, LPRECT qrc, UINT edge, UINT) {
    Dc* dc = CheckedDc(hdc);
    if (!dc || !qrc) return FALSE;
    simum::DrawOp op;
    op.kind = simum::DrawOp::Edge;
    op.rect = *qrc;
    op.format = edge;
    op.color = GetSysColor(COLOR_BTNSHADOW);
    Record(*dc, op);
    InflateRect(qrc, -2, -2);
    return TRUE;
}

int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format) {
    Dc* dc = CheckedDc(hdc);
    if (!dc || !lpchText || !lprc) return 0;
    std::u16string text = cchText < 0 ? std::u16string(lpchText) : std::u16string(lpchText, cchText);
    if (!(format & DT_NOPREFIX)) {
        // "&x" underlines x and "&&" is one "&": the drawn text has neither.
        std::u16string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == u'&' && i + 1 < text.size()) ++i;
            plain += text[i];
        }
        text = plain;
    }
    // Lines are broken at "\r\n" and "\n" unless single-line.
    size_t lines = 1;
    size_t longest = 0, current = 0;
    for (char16_t ch : text) {
        if (ch == u'\n' && !(format & DT_SINGLELINE)) {
            ++lines;
            longest = std::max(longest, current);
            current = 0;
        } else if (ch != u'\r') {
            ++current;
        }
    }
    longest = std::max(longest, current);
    SIZE line = TextSize(FontOf(*dc), longest);
    LONG height = line.cy * static_cast<LONG>(lines);
    if (format & DT_CALCRECT) {
        lprc->right = lprc->left + line.cx;
        lprc->bottom = lprc->top + height;
        return height;
    }
    RECT r = *lprc;
    LONG width = line.cx;
    LONG left = (format & DT_CENTER)  ? r.left + (r.right - r.left - width) / 2
                : (format & DT_RIGHT) ? r.right - width
                                      : r.left;
    LONG top = ((format & DT_SINGLELINE) && (format & DT_VCENTER))  ? r.top + (r.bottom - r.top - height) / 2
               : ((format & DT_SINGLELINE) && (format & DT_BOTTOM)) ? r.bottom - height
                                                                    : r.top;
    simum::DrawOp op;
    op.kind = simum::DrawOp::Text;
    op.rect = RECT{left, top, left + width, top + height};
    op.text = text;
    op.font = FontOf(*dc);
    op.format = format;
    op.color = dc->state.textColor;
    op.back = dc->state.backColor;
    op.opaque = dc->state.backMode == OPAQUE;
    Record(*dc, op);
    return height;
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon) {
    Dc* dc = CheckedDc(hDC);
    auto pixels = IconPixels(hIcon);
    if (!dc || !pixels) return FALSE;
    simum::DrawOp op;
    op.kind = simum::DrawOp::Image;
    op.rect = RECT{X, Y, X + pixels->width, Y + pixels->height};
    op.image = pixels;
    Record(*dc, op);
    return TRUE;
}

DWORD WINAPI GetSysColor(int nIndex) {
    switch (nIndex) {
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT:
    case COLOR_BTNHIGHLIGHT:
        return RGB(255, 255, 255);
    case COLOR_BTNFACE:
        return RGB(240, 240, 240);
    case COLOR_BTNSHADOW:
        return RGB(160, 160, 160);
    case COLOR_GRAYTEXT:
        return RGB(109, 109, 109);
    default:
        return RGB(0, 0, 0);
    }
}

HBRUSH WINAPI GetSysColorBrush(int nIndex) {
    // The system's brushes live as long as the process.
    static std::mutex lock;
    static auto* brushes = new std::map<int, Object*>;
    std::lock_guard<std::mutex> g(lock);
    Object*& brush = (*brushes)[nIndex];
    if (!brush) brush = StockBrush(GetSysColor(nIndex), false);
    return reinterpret_cast<HBRUSH>(brush);
}
