// The logo: a PNG resource copied into a movable memory block, read through
// a stream into a CImage, and premultiplied by alpha for blending.
#pragma once

#include <windows.h>

#include <atlimage.h>

struct ResourceStream {
    IStream* stream;
    HGLOBAL block;
};

// TRUE with the holder filled; FALSE leaves nothing to free in it (a block
// that could not be locked stays in the holder).
BOOL LoadResourceStream(_Inout_ ResourceStream* holder, _In_ HMODULE module, _In_ HRSRC resource);
VOID FreeResourceStream(_Inout_ ResourceStream* holder);
// Each colour of a pixel whose alpha is not 255 becomes (value * alpha + 127) / 255.
VOID PremultiplyAlpha(_Inout_ CImage* image);
// The logo of the module's "PNG" resource; a missing or undecodable one leaves the image empty.
VOID LoadLogo(_In_ HMODULE module, _In_ LPCWSTR resourceId, _Inout_ CImage* image);
