// ATL's CImage over the GDI+ subset and the GDI of the platform.
#include <atlimage.h>

#include <gdiplus.h>

// Decodes an image from a stream through GDI+ into a 32-bit DIB section and draws it with
// per-pixel alpha. Load runs GDI+ for the length of the call, locks the decoded bitmap and copies
// its rows into the section that Create allocates. AlphaBlend later selects that section into a
// temporary memory DC. Create and Destroy keep the bitmap handle, the dimensions, the pitch and
// the pointer to the first row in step.
HRESULT CImage::Load(_In_opt_ IStream* stream) {
    Destroy();
    if (!stream) return E_INVALIDARG;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&token, &input, NULL) != Gdiplus::Ok) return E_FAIL;
    HRESULT result = E_FAIL;
    {
        // The inner scope destroys this bitmap before GdiplusShutdown, which must not run while
        // GDI+ objects are alive.
        Gdiplus::Bitmap bitmap(stream);
        Gdiplus::BitmapData data = {};
        Gdiplus::Rect whole(0, 0, static_cast<INT>(bitmap.GetWidth()), static_cast<INT>(bitmap.GetHeight()));
        if (bitmap.GetLastStatus() == Gdiplus::Ok &&
            bitmap.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
            if (Create(whole.Width, whole.Height)) {
                for (int row = 0; row < whole.Height; ++row) {
                    // GDI+ chooses the stride, so rows are copied one by one and only the pixel
                    // bytes are taken: 12 for a width of 3.
                    memcpy(GetPixelAddress(0, row), static_cast<BYTE*>(data.Scan0) + row * data.Stride,
                           static_cast<size_t>(whole.Width) * 4);
                }
                result = S_OK;
            }
            bitmap.UnlockBits(&data);
        }
    }
    Gdiplus::GdiplusShutdown(token);
    return result;
}

BOOL CImage::Create(_In_ int imageWidth, _In_ int imageHeight) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = imageWidth;
    info.bmiHeader.biHeight = -imageHeight;  // top-down: the platform's DIB sections keep rows that way
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = NULL;
    m_hBitmap = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (!m_hBitmap || !bits) {
        Destroy();
        return FALSE;
    }
    width = imageWidth;
    height = imageHeight;
    bitsPerPixel = 32;
    // Four bytes per pixel already meet the DWORD alignment of DIB rows, so no padding is added.
    pitch = imageWidth * 4;
    top = bits;
    return TRUE;
}

void CImage::Destroy() {
    if (m_hBitmap) DeleteObject(m_hBitmap);
    m_hBitmap = NULL;
    width = height = bitsPerPixel = pitch = 0;
    top = NULL;
}

BOOL CImage::AlphaBlend(_In_ HDC destination, _In_ int xDest, _In_ int yDest, _In_ int destWidth, _In_ int destHeight,
                        _In_ int xSrc, _In_ int ySrc, _In_ int srcWidth, _In_ int srcHeight, _In_ BYTE sourceAlpha,
                        _In_ BYTE blendOp) const {
    if (IsNull()) return FALSE;
    HDC source = CreateCompatibleDC(destination);
    if (!source) return FALSE;
    HGDIOBJ previous = SelectObject(source, m_hBitmap);
    BLENDFUNCTION blend = {blendOp, 0, sourceAlpha, AC_SRC_ALPHA};
    BOOL blended =
        ::AlphaBlend(destination, xDest, yDest, destWidth, destHeight, source, xSrc, ySrc, srcWidth, srcHeight, blend);
    // A bitmap still selected into a DC cannot be deleted, so it is taken out here for the later
    // DeleteObject in Destroy.
    SelectObject(source, previous);
    DeleteDC(source);
    return blended;
}
