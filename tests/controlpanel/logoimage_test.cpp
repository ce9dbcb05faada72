// The logo: the PNG resource through a stream into the image, premultiplied.
#include <windows.h>

#include <gtest/gtest.h>

#include "logoimage.h"
#include "resource.h"

namespace {

TEST(LogoImageTest, TheProgramsLogoIsDecodedAtItsSizeAndPremultiplied) {
    CImage logo;
    LoadLogo(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDB_LOGO), &logo);
    ASSERT_FALSE(logo.IsNull());
    EXPECT_EQ(logo.GetWidth(), 64);
    EXPECT_EQ(logo.GetHeight(), 64);
    // No colour exceeds its pixel's alpha once premultiplied.
    for (int y = 0; y < 64; ++y) {
        const BYTE* pixel = static_cast<const BYTE*>(logo.GetPixelAddress(0, y));
        for (int x = 0; x < 64; ++x, pixel += 4)
            for (int colour = 0; colour < 3; ++colour) ASSERT_LE(pixel[colour], pixel[3]) << x << "," << y;
    }
}

TEST(LogoImageTest, PremultiplyingRoundsAndLeavesOpaquePixelsAlone) {
    CImage image;
    image.width = 4;
    image.height = 1;
    image.pixels = {200, 100, 50, 255, 200, 100, 50, 128, 255, 255, 255, 0, 255, 1, 2, 1};
    PremultiplyAlpha(&image);
    // (v * a + 127) / 255
    EXPECT_EQ(image.pixels, (std::vector<BYTE>{200, 100, 50, 255, 100, 50, 25, 128, 0, 0, 0, 0, 1, 0, 0, 1}));
    CImage empty;
    PremultiplyAlpha(&empty);
    EXPECT_TRUE(empty.IsNull());
}

TEST(LogoImageTest, AMissingResourceLeavesTheImageEmpty) {
    CImage logo;
    LoadLogo(GetModuleHandleW(NULL), MAKEINTRESOURCEW(4242), &logo);
    EXPECT_TRUE(logo.IsNull());
}

}  // namespace
