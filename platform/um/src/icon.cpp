// Icons from ICON resources (.ico files: PNG or 32-bit DIB images) and PNG
// decoding through libpng.
#include "gdi_private.h"

#include <qtr5png.h>

#include <png.h>

#include <cstdlib>

using namespace qtr5um;

namespace {

// What an HICON points at: LoadImageW allocates one on the heap and DestroyIcon deletes it.
struct Icon {
    // Shared, because IconPixels hands out further references: whoever still holds one can go on
    // drawing after DestroyIcon has deleted the Icon.
    std::shared_ptr<simum::Pixels> pixels;
};

// Packs one pixel as 0xAARRGGBB with the colours already multiplied by alpha. Adding 127 before
// dividing by 255 rounds to the nearest value: c = 200 with a = 127 gives (25400 + 127) / 255 =
// 100, where plain division would give 99. Alpha 255 leaves a colour as it was and alpha 0 turns
// it to 0.
uint32_t Premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    auto scale = [a](uint8_t c) { return static_cast<uint32_t>((c * a + 127) / 255); };
    return (static_cast<uint32_t>(a) << 24) | (scale(r) << 16) | (scale(g) << 8) | scale(b);
}

bool DecodePng(const void* data, size_t size, simum::Pixels* out) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    // Has to be set before PNG_IMAGE_SIZE, which works out the buffer from it. It also makes
    // libpng convert palette, grey and 16-bit images to four bytes a pixel, which the loop below
    // counts on.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    // Nothing is written to out before the whole image has been read, so a failed decode leaves it
    // as it was.
    out->width = static_cast<LONG>(image.width);
    out->height = static_cast<LONG>(image.height);
    out->bgra.resize(static_cast<size_t>(image.width) * image.height);
    for (size_t i = 0; i < out->bgra.size(); ++i)
        out->bgra[i] = Premultiplied(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]);
    return true;
}

// A 32-bit DIB of an icon: the header, then bottom-up rows (the mask after
// them is not needed with an alpha channel).
bool DecodeIconDib(const uint8_t* data, size_t size, simum::Pixels* out) {
    BITMAPINFOHEADER header;
    if (size < sizeof header) return false;
    // Copied rather than cast, since an image may start at any offset in the .ico data and need
    // not be aligned for the struct.
    memcpy(&header, data, sizeof header);
    LONG width = header.biWidth, height = header.biHeight / 2;  // the height counts the mask too
    // The limit of 1024 a side also keeps the size sum small, at most 4 MiB of pixels. A negative
    // height, which marks top-down rows, is refused here.
    if (header.biBitCount != 32 || width <= 0 || height <= 0 || width > 1024 || height > 1024) return false;
    // Header plus colour rows only: a 32 x 32 icon with a 40-byte header needs 40 + 4096 = 4136
    // bytes. The mask is not counted, so data that ends before it still decodes.
    size_t needed = header.biSize + static_cast<size_t>(width) * height * 4;
    if (header.biSize < sizeof header || needed > size) return false;
    out->width = width;
    out->height = height;
    out->bgra.resize(static_cast<size_t>(width) * height);
    const uint8_t* rows = data + header.biSize;
    for (LONG y = 0; y < height; ++y)
        for (LONG x = 0; x < width; ++x) {
            // Turns the rows over: for height 32, output row 0 is read from stored row 31. The
            // bytes of a pixel lie as blue, green, red, alpha, hence p[2] first in the call.
            const uint8_t* p = rows + (static_cast<size_t>(height - 1 - y) * width + x) * 4;
            out->bgra[static_cast<size_t>(y) * width + x] = Premultiplied(p[2], p[1], p[0], p[3]);
        }
    return true;
}

// The image of an .ico file closest to the size asked for.
bool DecodeIco(const uint8_t* data, size_t size, int wanted, simum::Pixels* out) {
    // The six-byte directory header: a zero word, the type (1 for icons) and the number of
    // entries, all little-endian.
    if (size < 6 || data[0] || data[1] || data[2] != 1 || data[3]) return false;
    size_t count = data[4] | (data[5] << 8);
    if (size < 6 + count * 16) return false;
    int best = -1, bestDistance = 1 << 30;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = data + 6 + i * 16;
        // The width is a single byte, so 256 is stored as 0.
        int side = entry[0] ? entry[0] : 256;
        int distance = std::abs(side - wanted);
        // A strict comparison, so the first entry wins a tie: with sides 32 and 48 and 40 wanted,
        // both are 8 away and the one listed first is taken.
        if (distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    // Reached with no choice only when the directory has no entries.
    if (best < 0) return false;
    const uint8_t* entry = data + 6 + best * 16;
    uint32_t length, offset;
    memcpy(&length, entry + 8, 4);
    memcpy(&offset, entry + 12, 4);
    // Written as a subtraction because offset + length is a 32-bit sum and could wrap round to a
    // small number.
    if (offset > size || length > size - offset) return false;
    const uint8_t* image = data + offset;
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (length >= 8 && memcmp(image, kPngSignature, 8) == 0) return DecodePng(image, length, out);
    return DecodeIconDib(image, length, out);
}

}  // namespace

namespace qtr5um::gdi {

std::shared_ptr<const simum::Pixels> IconPixels(HICON icon) {
    return icon ? reinterpret_cast<Icon*>(icon)->pixels : nullptr;
}

}  // namespace qtr5um::gdi

HBITMAP WINAPI Qtr5LoadPngBitmap(const void* data, DWORD size) {
    simum::Pixels pixels;
    if (!data || !DecodePng(data, size, &pixels)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    HBITMAP bitmap = CreateCompatibleBitmap(nullptr, pixels.width, pixels.height);
    // The decoded pixels replace those the new bitmap was created with; the caller owns the
    // returned handle.
    if (bitmap) *gdi::ObjectOf(bitmap)->pixels = std::move(pixels);
    return bitmap;
}

HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int, UINT) {
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HRSRC found = FindResourceW(hInst, name, u"ICON");
    if (!found) return nullptr;
    auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(hInst, found)));
    auto pixels = std::make_shared<simum::Pixels>();
    // The size only chooses among the stored images. Nothing is scaled, so the icon keeps the
    // dimensions of the image picked. A cx of 0 means the system icon width.
    if (!DecodeIco(bytes, SizeofResource(hInst, found), cx ? cx : GetSystemMetrics(SM_CXICON), pixels.get())) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return reinterpret_cast<HICON>(new Icon{pixels});
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    return static_cast<HICON>(LoadImageW(hInstance, lpIconName, IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR));
}

BOOL WINAPI DestroyIcon(HICON hIcon) {
    // Deleting null does nothing, so a null handle only yields FALSE.
    delete reinterpret_cast<Icon*>(hIcon);
    return hIcon != nullptr;
}

// The platform has one arrow; a cursor is only a token.
HCURSOR WINAPI LoadCursorW(HINSTANCE, LPCWSTR) {
    static Icon arrow{std::make_shared<simum::Pixels>()};
    return reinterpret_cast<HCURSOR>(&arrow);
}
