// PNG images for the platform's own imaging subsets (not a Windows call):
// decoded by libpng into a 32-bit top-down DIB section, BGRA premultiplied,
// as GDI's AlphaBlend wants it. Null when the bytes are not a whole PNG.
#pragma once

#include <windows.h>

HBITMAP WINAPI Qtr5LoadPngBitmap(const void* data, DWORD size);
