/*
 * Turns a PNG resource into a CImage ready for alpha blending. LoadLogo copies the resource into a
 * global memory block, lets CImage decode it through a stream over that block, premultiplies the
 * pixels and then frees both. If a step fails the image is simply left unloaded, and
 * PremultiplyAlpha skips it.
 */
#include "logoimage.h"

BOOL LoadResourceStream(_Inout_ ResourceStream* holder, _In_ HMODULE module, _In_ HRSRC resource) {
    DWORD size = SizeofResource(module, resource);
    if (size == 0) return FALSE;
    HGLOBAL loaded = LoadResource(module, resource);
    const void* data = loaded ? LockResource(loaded) : NULL;
    if (!data) return FALSE;
    holder->block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!holder->block) return FALSE;
    void* copy = GlobalLock(holder->block);
    if (!copy) return FALSE;
    memcpy(copy, data, size);
    // FALSE keeps the block ours: releasing the stream does not free it, so FreeResourceStream
    // releases the stream first and the block after it.
    if (SUCCEEDED(CreateStreamOnHGlobal(holder->block, FALSE, &holder->stream))) return TRUE;
    GlobalUnlock(holder->block);
    GlobalFree(holder->block);
    holder->block = NULL;
    holder->stream = NULL;
    return FALSE;
}

VOID FreeResourceStream(_Inout_ ResourceStream* holder) {
    if (holder->stream) holder->stream->Release();
    if (holder->block) {
        GlobalUnlock(holder->block);
        GlobalFree(holder->block);
    }
    holder->stream = NULL;
    holder->block = NULL;
}

VOID PremultiplyAlpha(_Inout_ CImage* image) {
    if (image->IsNull() || image->GetBPP() != 32) return;
    for (int row = 0; row < image->GetHeight(); ++row) {
        // Each row's address is asked for anew, as a bitmap stored bottom-up has a negative pitch.
        BYTE* pixel = static_cast<BYTE*>(image->GetPixelAddress(0, row));
        for (int column = 0; column < image->GetWidth(); ++column, pixel += 4) {
            const UINT alpha = pixel[3];
            if (alpha == 255) continue;
            // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives 25727 / 255 =
            // 100.
            for (int colour = 0; colour < 3; ++colour)
                pixel[colour] = static_cast<BYTE>((pixel[colour] * alpha + 127) / 255);
        }
    }
}

VOID LoadLogo(_In_ HMODULE module, _In_ LPCWSTR resourceId, _Inout_ CImage* image) {
    ResourceStream holder = {NULL, NULL};
    HRSRC resource = FindResourceW(module, resourceId, TEXT("PNG"));
    if (resource) LoadResourceStream(&holder, module, resource);
    if (holder.stream) image->Load(holder.stream);
    PremultiplyAlpha(image);
    FreeResourceStream(&holder);
}
