// ATL's CImage, the part of it the control panel uses: an image decoded from
// a stream through GDI+ into a 32-bit DIB section, its pixels (reached
// through GetPixelAddress and GetPitch, so callers do not depend on the row
// order; the platform's DIB sections are top-down), and per-pixel alpha
// blending onto a DC.
#pragma once

#include <windows.h>

class CImage {
public:
    CImage() : m_hBitmap(NULL), width(0), height(0), bitsPerPixel(0), pitch(0), top(NULL) {}
    ~CImage() { Destroy(); }
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;

    // S_OK, or E_FAIL when the stream holds no image GDI+ decodes.
    HRESULT Load(_In_opt_ IStream* stream);
    void Destroy();
    BOOL IsNull() const { return m_hBitmap == NULL; }
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }
    int GetBPP() const { return bitsPerPixel; }
    int GetPitch() const { return pitch; }
    void* GetBits() { return top; }
    void* GetPixelAddress(_In_ int x, _In_ int y) {
        return static_cast<BYTE*>(top) + static_cast<LONG_PTR>(y) * pitch +
               static_cast<LONG_PTR>(x) * (bitsPerPixel / 8);
    }
    operator HBITMAP() const { return m_hBitmap; }

    // Blends the source rectangle onto the destination with the image's
    // per-pixel alpha (which must be premultiplied) and the constant alpha.
    BOOL AlphaBlend(_In_ HDC destination, _In_ int xDest, _In_ int yDest, _In_ int destWidth, _In_ int destHeight,
                    _In_ int xSrc, _In_ int ySrc, _In_ int srcWidth, _In_ int srcHeight, _In_ BYTE sourceAlpha = 0xFF,
                    _In_ BYTE blendOp = AC_SRC_OVER) const;

private:
    BOOL Create(_In_ int imageWidth, _In_ int imageHeight);

    HBITMAP m_hBitmap;
    int width;
    int height;
    int bitsPerPixel;
    int pitch;
    void* top;  // the first byte of row 0
};
