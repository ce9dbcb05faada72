// Test stand-in for ATL's CImage: the decoded pixels in memory, and a record
// of where they were blended.
#pragma once

#include <windows.h>

#include <vector>

#include "standin_user.h"

class CImage {
public:
    HRESULT Load(IStream* stream);
    BOOL IsNull() const { return pixels.empty(); }
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }
    int GetBPP() const { return pixels.empty() ? 0 : 32; }
    int GetPitch() const { return -width * 4; }
    void* GetPixelAddress(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
    BOOL AlphaBlend(HDC, int x, int y, int w, int h, int, int, int, int, BYTE = 0xFF, BYTE = AC_SRC_OVER) const;

    std::vector<BYTE> pixels;
    int width = 0, height = 0;
    mutable std::vector<RECT> blends;
};
