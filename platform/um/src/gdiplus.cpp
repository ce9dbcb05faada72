// The GDI+ subset: PNG decoding through libpng, the whole stream read first.
#include <gdiplus.h>

#include <png.h>

#include <vector>

namespace Gdiplus {

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output) {
    if (!token || !input || input->GdiplusVersion != 1) return InvalidParameter;
    if (output) *output = {};
    *token = 1;
    return Ok;
}

VOID WINAPI GdiplusShutdown(ULONG_PTR) {}

namespace {

// The stream's bytes from its current position to its end, at most 64 MiB.
bool ReadAll(IStream* stream, std::vector<BYTE>* bytes) {
    constexpr size_t kLimit = 64u << 20;
    BYTE chunk[4096];
    for (;;) {
        ULONG read = 0;
        HRESULT hr = stream->Read(chunk, sizeof chunk, &read);
        if (FAILED(hr)) return false;
        if (bytes->size() + read > kLimit) return false;
        bytes->insert(bytes->end(), chunk, chunk + read);
        if (read < sizeof chunk) return true;
    }
}

}  // namespace

Bitmap::Bitmap(IStream* stream, BOOL) : width(0), height(0), pixels(nullptr), lastStatus(InvalidParameter) {
    std::vector<BYTE> bytes;
    if (!stream || !ReadAll(stream, &bytes)) return;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        lastStatus = UnknownImageFormat;
        return;
    }
    image.format = PNG_FORMAT_BGRA;
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        png_image_free(&image);
        lastStatus = UnknownImageFormat;
        return;
    }
    pixels = new (std::nothrow) BYTE[PNG_IMAGE_SIZE(image)];
    if (!pixels) {
        png_image_free(&image);
        lastStatus = OutOfMemory;
        return;
    }
    if (!png_image_finish_read(&image, nullptr, pixels, 0, nullptr)) {
        delete[] pixels;
        pixels = nullptr;
        lastStatus = UnknownImageFormat;
        return;
    }
    width = image.width;
    height = image.height;
    lastStatus = Ok;
}

Bitmap::~Bitmap() { delete[] pixels; }

Status Bitmap::LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* lockedData) {
    if (lastStatus != Ok) return lastStatus;
    if (!lockedData || format != PixelFormat32bppARGB || (flags & ImageLockModeUserInputBuf)) return InvalidParameter;
    Rect whole(0, 0, static_cast<INT>(width), static_cast<INT>(height));
    const Rect& area = rect ? *rect : whole;
    if (area.X < 0 || area.Y < 0 || area.Width <= 0 || area.Height <= 0 ||
        static_cast<UINT>(area.X + area.Width) > width || static_cast<UINT>(area.Y + area.Height) > height) {
        return InvalidParameter;
    }
    lockedData->Width = static_cast<UINT>(area.Width);
    lockedData->Height = static_cast<UINT>(area.Height);
    lockedData->Stride = static_cast<INT>(width * 4);
    lockedData->PixelFormat = format;
    lockedData->Scan0 = pixels + (static_cast<size_t>(area.Y) * width + static_cast<size_t>(area.X)) * 4;
    lockedData->Reserved = 0;
    return Ok;
}

Status Bitmap::UnlockBits(BitmapData* lockedData) { return lockedData ? Ok : InvalidParameter; }

}  // namespace Gdiplus
