// Painting: WM_PAINT for windows marked to paint, their DCs, the default
// painting of the window procedure, and composing a window tree's display
// lists. Also the system metrics.
#include "gdi_private.h"
#include "user_private.h"
#include "x11display.h"

#include <algorithm>

using namespace qtr5um;
using namespace qtr5um::user;

namespace {

// Creates the DCs that windows paint through, runs the begin and end of a paint, and flattens a
// window tree into one list of draw operations. A DC is a heap object behind an HDC, so each one
// handed out must go back through EndPaint or ReleaseDC to be freed. Compose collects the visible
// windows, has them paint, then joins their display lists in drawing order.
HDC MakeWindowDc(HWND hwnd) {
    auto* dc = new gdi::Dc;
    dc->window = hwnd;
    return reinterpret_cast<HDC>(dc);
}

// Every window of the tree in drawing order: a parent, then its children from
// the bottom of the z order up.
void CollectTree(HWND hwnd, std::vector<HWND>* out) {
    auto window = Find(hwnd);
    // A hidden window ends the walk here, so its children are left out even if they are visible
    // themselves.
    if (!window || !(window->style & WS_VISIBLE)) return;
    out->push_back(hwnd);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> g(WindowsLock());
        // Copied so that the lock is released before the recursion, which takes the same lock
        // again for each child.
        children = window->children;
    }
    // The children are stored topmost first, hence the reverse walk.
    for (auto it = children.rbegin(); it != children.rend(); ++it) CollectTree(*it, out);
}

}  // namespace

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    auto window = Find(hWnd);
    if (!window || !lpPaint) return nullptr;
    window->needsPaint = false;
    // Comes before WM_ERASEBKGND, so that the background drawn by its handler is not cleared
    // again.
    gdi::ClearDisplay(hWnd);
    x11::Painted(window->threadId);
    *lpPaint = {};
    lpPaint->hdc = MakeWindowDc(hWnd);
    lpPaint->fErase = TRUE;
    GetClientRect(hWnd, &lpPaint->rcPaint);
    SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(lpPaint->hdc), 0);
    return lpPaint->hdc;
}

BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* lpPaint) {
    if (!lpPaint || !lpPaint->hdc) return FALSE;
    delete gdi::DcOf(lpPaint->hdc);
    return TRUE;
}

// With no window, or one that is not found, the DC is a memory DC tied to none.
HDC WINAPI GetDC(HWND hWnd) { return hWnd && Find(hWnd) ? MakeWindowDc(hWnd) : CreateCompatibleDC(nullptr); }

int WINAPI ReleaseDC(HWND, HDC hDC) {
    if (!hDC) return 0;
    delete gdi::DcOf(hDC);
    return 1;
}

HWND WINAPI WindowFromDC(HDC hDC) { return hDC ? gdi::DcOf(hDC)->window : nullptr; }

int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    case SM_CXVSCROLL:
        return 17;
    case SM_CYCAPTION:
        return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
        return 3;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        return 0;
    }
}

BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL, DWORD dwExStyle) {
    if (!lpRect) return FALSE;
    RECT frame = FrameOf(dwStyle, dwExStyle, (dwStyle & WS_CHILD) != 0);
    // The rectangle grows outwards: with a frame of 3 at the sides and bottom and 26 on top, (0,
    // 0, 300, 200) becomes (-3, -26, 303, 203).
    lpRect->left -= frame.left;
    lpRect->top -= frame.top;
    lpRect->right += frame.right;
    lpRect->bottom += frame.bottom;
    return TRUE;
}

namespace simum {

std::vector<DrawOp> Compose(HWND topLevel) {
    std::vector<HWND> tree;
    CollectTree(topLevel, &tree);
    // All windows update before any list is read.
    for (HWND hwnd : tree) UpdateWindow(hwnd);
    POINT origin = {0, 0};
    ClientToScreen(topLevel, &origin);
    std::vector<DrawOp> all;
    for (HWND hwnd : tree) {
        POINT at = {0, 0};
        ClientToScreen(hwnd, &at);
        // Each operation is a copy, so the shift leaves the window's own list unchanged. A child
        // 10 right of and 50 below the top level's client origin has its rectangles moved by (10,
        // 50).
        for (DrawOp op : gdi::DisplayOf(hwnd)) {
            OffsetRect(&op.rect, at.x - origin.x, at.y - origin.y);
            all.push_back(std::move(op));
        }
    }
    return all;
}

std::vector<DrawOp> TextIn(const std::vector<DrawOp>& ops, const RECT& rect) {
    std::vector<DrawOp> found;
    for (auto& op : ops) {
        RECT overlap;
        // A partial overlap is enough, and the operation is returned whole, not clipped to rect.
        if (op.kind == DrawOp::Text && IntersectRect(&overlap, &op.rect, &rect)) found.push_back(op);
    }
    return found;
}

}  // namespace simum
