// Rectangle arithmetic of User32.
#include <windows.h>

#include <algorithm>

// Rectangle helpers in which right and bottom lie just outside the area, plus MulDiv; the writing
// calls return FALSE for a null rectangle.
BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
    if (!lprc) return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy) {
    if (!lprc) return FALSE;
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

// Both sides move, so the width changes by twice dx: 10..20 with dx 3 becomes 7..23. Negative
// amounts shrink.
BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy) {
    if (!lprc) return FALSE;
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI PtInRect(const RECT* lprc, POINT pt) {
    return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

BOOL WINAPI IsRectEmpty(const RECT* lprc) { return !lprc || lprc->left >= lprc->right || lprc->top >= lprc->bottom; }

BOOL WINAPI IntersectRect(LPRECT lprcDst, const RECT* lprcSrc1, const RECT* lprcSrc2) {
    if (!lprcDst || !lprcSrc1 || !lprcSrc2) return FALSE;
    // Built in a local, so lprcDst may be one of the sources.
    RECT r = {std::max(lprcSrc1->left, lprcSrc2->left), std::max(lprcSrc1->top, lprcSrc2->top),
              std::min(lprcSrc1->right, lprcSrc2->right), std::min(lprcSrc1->bottom, lprcSrc2->bottom)};
    // Rectangles that merely touch, such as 0..10 and 10..20, give left equal to right and count
    // as empty.
    if (IsRectEmpty(&r)) {
        *lprcDst = RECT{0, 0, 0, 0};
        return FALSE;
    }
    *lprcDst = r;
    return TRUE;
}

// Rounded half away from zero, as Windows does; -1 for a zero divisor.
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator) {
    if (nDenominator == 0) return -1;
    // The product of two ints can need 64 bits.
    long long product = static_cast<long long>(nNumber) * nNumerator;
    long long half = (nDenominator < 0 ? -nDenominator : nDenominator) / 2;
    // Both branches push the product away from zero by half the divisor before the truncating
    // division: 7*1/2 gives 8/2 = 4, and -7*1/2 gives -8/2 = -4.
    long long rounded = (product < 0) != (nDenominator < 0) ? (product - ((product < 0) ? half : -half)) / nDenominator
                                                            : (product + ((product < 0) ? -half : half)) / nDenominator;
    // A result outside int also gives -1, which a caller cannot tell from a true -1.
    if (rounded > 0x7FFFFFFF || rounded < -0x7FFFFFFFLL - 1) return -1;
    return static_cast<int>(rounded);
}
