// The logo: the PNG resource through a stream into the image, premultiplied.
#include <windows.h>

#include <gtest/gtest.h>

#include <png.h>

#include <vector>

#include "logoimage.h"
#include "resource.h"

namespace {

// One row of BGRA pixels as a PNG, decoded into the image as a resource is.
void LoadRow(const std::vector<BYTE>& bgra, CImage* image) {
    png_image png = {};
    png.version = PNG_IMAGE_VERSION;
    // Four bytes make a pixel, so 16 bytes give a row 4 pixels wide.
    png.width = static_cast<png_uint_32>(bgra.size() / 4);
    png.height = 1;
    png.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // With no memory given, this call only reports the size needed; the second call writes the PNG
    // into a block of that size.
    ASSERT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, bgra.data(), 0, nullptr));
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(png_image_write_to_memory(&png, GlobalLock(block), &size, 0, bgra.data(), 0, nullptr));
    GlobalUnlock(block);
    IStream* stream = nullptr;
    // TRUE hands the block to the stream, whose final release frees it, so there is no GlobalFree
    // here.
    ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    EXPECT_EQ(image->Load(stream), S_OK);
    stream->Release();
}

std::vector<BYTE> Row(CImage& image) {
    const BYTE* first = static_cast<const BYTE*>(image.GetPixelAddress(0, 0));
    return std::vector<BYTE>(first, first + image.GetWidth() * 4);
}

TEST(LogoImageTest, TheProgramsLogoIsDecodedAtItsSizeAndPremultiplied) {
    CImage logo;
    LoadLogo(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDB_LOGO), &logo);
    ASSERT_FALSE(logo.IsNull());
    EXPECT_EQ(logo.GetWidth(), 64);
    EXPECT_EQ(logo.GetHeight(), 64);
    // No colour exceeds its pixel's alpha once premultiplied.
    for (int y = 0; y < 64; ++y) {
        // The address is asked for on each row because a bitmap may be stored bottom-up, with rows
        // descending in memory.
        const BYTE* pixel = static_cast<const BYTE*>(logo.GetPixelAddress(0, y));
        for (int x = 0; x < 64; ++x, pixel += 4)
            for (int colour = 0; colour < 3; ++colour) ASSERT_LE(pixel[colour], pixel[3]) << x << "," << y;
    }
}

TEST(LogoImageTest, PremultiplyingRoundsAndLeavesOpaquePixelsAlone) {
    CImage image;
    // Four pixels with alpha 255, 128, 0 and 1. At 128, blue 200 gives (25600 + 127) / 255 = 100;
    // at 1, 255 gives 382 / 255 = 1, while 1 and 2 both fall to 0.
    LoadRow({200, 100, 50, 255, 200, 100, 50, 128, 255, 255, 255, 0, 255, 1, 2, 1}, &image);
    ASSERT_EQ(image.GetWidth(), 4);
    PremultiplyAlpha(&image);
    // (v * a + 127) / 255
    EXPECT_EQ(Row(image), (std::vector<BYTE>{200, 100, 50, 255, 100, 50, 25, 128, 0, 0, 0, 0, 1, 0, 0, 1}));
    CImage empty;
    // An image with no bitmap has no pixels to address and must come back still empty.
    PremultiplyAlpha(&empty);
    EXPECT_TRUE(empty.IsNull());
}

TEST(LogoImageTest, AMissingResourceLeavesTheImageEmpty) {
    CImage logo;
    LoadLogo(GetModuleHandleW(NULL), MAKEINTRESOURCEW(4242), &logo);
    EXPECT_TRUE(logo.IsNull());
}

}  // namespace
