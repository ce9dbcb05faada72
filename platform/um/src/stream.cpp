// A COM stream over a global memory block: reads, writes within the block,
// seeks and its size. The block stays locked while the stream lives.
#include <windows.h>

#include <atomic>

namespace {

// Presents a global memory block as a COM stream with one position shared by reading, writing and
// seeking. The block's size is asked for at each operation and the block is locked just for the
// copy. Its size is a hard limit: reads stop at the end and writes that would pass it are refused.
// The creator receives the first reference, and the last Release destroys the stream, freeing the
// block too if that was requested at creation.
class GlobalStream final : public IStream {
public:
    GlobalStream(HGLOBAL block, BOOL deleteOnRelease)
        : references(1), block(block), deleteOnRelease(deleteOnRelease), position(0) {}

    // An unsupported interface clears the output pointer, and a supported one is counted before it
    // is handed out, so the caller owes a Release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ISequentialStream) ||
            IsEqualGUID(riid, IID_IStream)) {
            AddRef();
            *object = static_cast<IStream*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because the members are gone once the object deletes itself.
        ULONG left = --references;
        if (left == 0) {
            // Must come before the delete, since it reads members of this object.
            if (deleteOnRelease) GlobalFree(block);
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG bytes, ULONG* read) override {
        if (!buffer) return STG_E_INVALIDPOINTER;
        SIZE_T size = GlobalSize(block);
        // Seeking past the end is allowed, so the position is compared first; otherwise the
        // unsigned subtraction would wrap. With size 10 and position 8, a request for 4 bytes
        // copies 2.
        ULONG count = position >= size ? 0 : static_cast<ULONG>(bytes < size - position ? bytes : size - position);
        if (count) {
            BYTE* data = static_cast<BYTE*>(GlobalLock(block));
            memcpy(buffer, data + position, count);
            GlobalUnlock(block);
        }
        position += count;
        if (read) *read = count;
        // A short read is a success code of its own, S_FALSE, so callers that need all the bytes
        // must look at the count or compare with S_OK.
        return count == bytes ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG bytes, ULONG* written) override {
        if (!buffer) return STG_E_INVALIDPOINTER;
        SIZE_T size = GlobalSize(block);
        // All or nothing: with 2 bytes left, a write of 4 copies none and leaves the position
        // alone.
        if (position > size || bytes > size - position) return STG_E_MEDIUMFULL;  // the block does not grow
        BYTE* data = static_cast<BYTE*>(GlobalLock(block));
        memcpy(data + position, buffer, bytes);
        GlobalUnlock(block);
        position += bytes;
        if (written) *written = bytes;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position)
                        : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(GlobalSize(block))
                                                    : -1;
        // Catches an unknown origin, which was mapped to -1 above.
        if (base < 0) return STG_E_INVALIDFUNCTION;
        LONGLONG target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        // The target may lie beyond the end; reads there give 0 bytes. In a block of 10, moving -3
        // from the end gives position 7.
        position = static_cast<SIZE_T>(target);
        if (newPosition) newPosition->QuadPart = position;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    // Writes reach the block at once, so nothing is pending to commit, and Revert undoes nothing.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = {};
        // The structure was zeroed first, so the name is null and the caller has no string to
        // free, whatever the flag argument asked for.
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = GlobalSize(block);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    // Starts at 1 for the creator, so no AddRef is needed after construction.
    std::atomic<ULONG> references;
    HGLOBAL block;
    BOOL deleteOnRelease;
    SIZE_T position;
};

}  // namespace

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    // Without a caller's block a zero-length one is made. The output was cleared beforehand, so an
    // allocation failure leaves the caller with null.
    if (!hGlobal) {
        hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!hGlobal) return E_OUTOFMEMORY;
    }
    *ppstm = new GlobalStream(hGlobal, fDeleteOnRelease);
    return S_OK;
}
