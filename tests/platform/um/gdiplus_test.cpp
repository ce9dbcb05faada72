// PNG images decoded through GDI+ from a COM stream over a global block.
#include <windows.h>

#include <gdiplus.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// 2 x 2 RGBA: opaque red, half-transparent green / transparent blue, white at alpha 64.
const BYTE kPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xB6, 0x0D,
    0x24, 0x00, 0x00, 0x00, 0x15, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
    0x1F, 0x08, 0x1B, 0x18, 0xC0, 0xF4, 0xFF, 0xFF, 0x0E, 0x00, 0x3F, 0x18, 0x07, 0xBA, 0x92, 0xA4,
    0x5F, 0x25, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82,
};

// The block is handed back because the stream does not own it: fDeleteOnRelease is FALSE, so the
// caller releases the stream first and then frees the block. A moveable block has no fixed
// address, hence the lock around the copy.
IStream* StreamOver(const void* bytes, size_t size, HGLOBAL* block) {
    *block = GlobalAlloc(GMEM_MOVEABLE, size);
    memcpy(GlobalLock(*block), bytes, size);
    GlobalUnlock(*block);
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(*block, FALSE, &stream), S_OK);
    return stream;
}

TEST(GdiplusTest, APngFromAStreamReadsBackAsStraightBgra) {
    HGLOBAL block;
    IStream* stream = StreamOver(kPng, sizeof kPng, &block);
    Gdiplus::Bitmap bitmap(stream);
    ASSERT_EQ(bitmap.GetLastStatus(), Gdiplus::Ok);
    EXPECT_EQ(bitmap.GetWidth(), 2u);
    EXPECT_EQ(bitmap.GetHeight(), 2u);
    Gdiplus::Rect whole(0, 0, 2, 2);
    Gdiplus::BitmapData data = {};
    ASSERT_EQ(bitmap.LockBits(&whole, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data), Gdiplus::Ok);
    std::vector<BYTE> pixels;
    for (int row = 0; row < 2; ++row) {
        // Rows are Stride bytes apart, which need not equal their 8 bytes of pixels (2 pixels of 4
        // bytes), so each row is copied separately.
        const BYTE* line = static_cast<const BYTE*>(data.Scan0) + row * data.Stride;
        pixels.insert(pixels.end(), line, line + 8);
    }
    // Bytes run blue, green, red, alpha. The transparent blue pixel reads 255, 0, 0, 0: its colour
    // survives an alpha of 0, which premultiplied pixels would have lost.
    EXPECT_EQ(pixels, (std::vector<BYTE>{0, 0, 255, 255, 0, 255, 0, 128, 255, 0, 0, 0, 255, 255, 255, 64}));
    // Starts at (1, 1) and is 2 wide and high, so it would end at 3 in an image that ends at 2.
    Gdiplus::Rect outside(1, 1, 2, 2);
    EXPECT_EQ(bitmap.LockBits(&outside, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data),
              Gdiplus::InvalidParameter);
    stream->Release();
    GlobalFree(block);  // the stream was made without fDeleteOnRelease
}

TEST(GdiplusTest, BytesThatAreNoImageAndCutImagesFailToDecode) {
    const BYTE garbage[] = "not an image at all";
    for (size_t size : {sizeof garbage, sizeof kPng / 2}) {
        HGLOBAL block;
        // The size also tells which bytes to use. That works because the two differ: 20 for the
        // text with its terminator, 39 for half of the 78-byte PNG.
        IStream* stream = StreamOver(size == sizeof garbage ? garbage : kPng, size, &block);
        Gdiplus::Bitmap bitmap(stream);
        EXPECT_NE(bitmap.GetLastStatus(), Gdiplus::Ok) << size;
        Gdiplus::BitmapData data = {};
        EXPECT_NE(bitmap.LockBits(NULL, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data), Gdiplus::Ok);
        stream->Release();
        GlobalFree(block);
    }
}

TEST(GdiplusTest, TheStreamReadsSeeksAndStopsAtTheBlocksEnd) {
    HGLOBAL block;
    IStream* stream = StreamOver("abcdef", 6, &block);
    char text[8] = {};
    ULONG read = 0;
    EXPECT_EQ(stream->Read(text, 4, &read), S_OK);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(stream->Read(text, 4, &read), S_FALSE);  // only "ef" is left
    EXPECT_EQ(read, 2u);
    LARGE_INTEGER back;
    back.QuadPart = -3;
    ULARGE_INTEGER at;
    EXPECT_EQ(stream->Seek(back, STREAM_SEEK_END, &at), S_OK);
    // Three back from the end of six bytes is position 3.
    EXPECT_EQ(at.QuadPart, 3u);
    // Four bytes from position 3 would end at 7, past the block's 6.
    EXPECT_EQ(stream->Write("XYZW", 4, NULL), STG_E_MEDIUMFULL);  // the block does not grow
    back.QuadPart = -10;
    // Ten back from any position in a six-byte block lies before its start, so the seek is
    // refused.
    EXPECT_EQ(stream->Seek(back, STREAM_SEEK_CUR, NULL), STG_E_INVALIDFUNCTION);
    stream->Release();
    GlobalFree(block);
}

}  // namespace
