#include "engine/sampleruns.h"

#if defined(_M_X64) || defined(__x86_64__)
#include <emmintrin.h>
#define SAMPLE_RUNS_SSE2 1
#endif

namespace {

ULONG Load32(const UCHAR* Bytes) {
    ULONG value;
    RtlCopyMemory(&value, Bytes, 4);
    return value;
}

VOID Store32(PUCHAR Bytes, ULONG Value) { RtlCopyMemory(Bytes, &Value, 4); }

// A sample as a left-justified value. Last: the sample may end its buffer,
// so a 3-byte sample is not read as a word.
template <ULONG Bytes>
LONG Load(const UCHAR* Sample, BOOLEAN Last) {
    if constexpr (Bytes == 4) {
        return (LONG)Load32(Sample);
    } else if constexpr (Bytes == 3) {
        if (!Last) return (LONG)(Load32(Sample) << 8);
        return (LONG)((ULONG)Sample[0] << 8 | (ULONG)Sample[1] << 16 | (ULONG)Sample[2] << 24);
    } else if constexpr (Bytes == 2) {
        USHORT value;
        RtlCopyMemory(&value, Sample, 2);
        return (LONG)((ULONG)value << 16);
    } else {
        return (LONG)((ULONG)(Sample[0] ^ 0x80) << 24);  // unsigned 8-bit
    }
}

// Stores the top bytes of a left-justified value.
template <ULONG Bytes>
VOID Store(PUCHAR Sample, LONG Value, BOOLEAN Last) {
    const ULONG bits = (ULONG)Value;
    if constexpr (Bytes == 4) {
        Store32(Sample, bits);
    } else if constexpr (Bytes == 3) {
        UNREFERENCED_PARAMETER(Last);
        Sample[0] = (UCHAR)(bits >> 8);
        Sample[1] = (UCHAR)(bits >> 16);
        Sample[2] = (UCHAR)(bits >> 24);
    } else if constexpr (Bytes == 2) {
        const USHORT top = (USHORT)(bits >> 16);
        RtlCopyMemory(Sample, &top, 2);
    } else {
        Sample[0] = (UCHAR)((bits >> 24) ^ 0x80);
    }
}

// The sum, or the bound it passed: no branch.
LONG SaturatedAdd(LONG A, LONG B) {
    const ULONG sum = (ULONG)A + (ULONG)B;
    const ULONG overflow = (ULONG)((LONG)(((ULONG)A ^ sum) & ((ULONG)B ^ sum)) >> 31);
    const ULONG bound = ((ULONG)A >> 31) + 0x7FFFFFFFUL;
    return (LONG)((bound & overflow) | (sum & ~overflow));
}

#ifdef SAMPLE_RUNS_SSE2
// Eight, then four 32-bit samples at a time.
ULONG AddWide32(PUCHAR Device, const UCHAR* Stream, ULONG Count);

// Four lanes of saturating sums, as SaturatedAdd: a sum overflowed when it
// lies below A although B is not negative, or the other way round, and then
// the bound is the one of B's sign.
__m128i SaturatedAddWide(__m128i A, __m128i B) {
    const __m128i sum = _mm_add_epi32(A, B);
    const __m128i negative = _mm_cmpgt_epi32(_mm_setzero_si128(), B);
    const __m128i overflow = _mm_xor_si128(_mm_cmpgt_epi32(A, sum), negative);
    const __m128i bound = _mm_xor_si128(negative, _mm_set1_epi32(0x7FFFFFFF));
    return _mm_xor_si128(sum, _mm_and_si128(_mm_xor_si128(sum, bound), overflow));
}

// Lanes 0 and 3 of the 16 bytes at Bytes and of those at Bytes + 24: the
// words at Bytes + 12i, i = 0 to 3. Nothing past Bytes + 40 is read.
__m128i WordsEvery12(const UCHAR* Bytes) {
    const __m128 low = _mm_castsi128_ps(_mm_loadu_si128((const __m128i*)Bytes));
    const __m128 high = _mm_castsi128_ps(_mm_loadu_si128((const __m128i*)(Bytes + 24)));
    return _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 0, 3, 0)));
}

// Twelve words, given as vectors of words 3i, 3i + 1 and 3i + 2, stored in
// their order.
VOID StoreWords24(PUCHAR Bytes, __m128i A, __m128i B, __m128i C) {
    // a0 b0 c0 a1 | b1 c1 a2 b2 | c2 a3 b3 c3.
    const __m128 fa = _mm_castsi128_ps(A);
    const __m128 fb = _mm_castsi128_ps(B);
    const __m128 fc = _mm_castsi128_ps(C);
    const __m128 ab01 = _mm_shuffle_ps(fa, fb, _MM_SHUFFLE(1, 0, 1, 0));  // a0 a1 b0 b1
    const __m128 ca01 = _mm_shuffle_ps(fc, fa, _MM_SHUFFLE(1, 1, 0, 0));  // c0 c0 a1 a1
    const __m128 v0 = _mm_shuffle_ps(ab01, ca01, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 bc11 = _mm_shuffle_ps(fb, fc, _MM_SHUFFLE(1, 1, 1, 1));  // b1 b1 c1 c1
    const __m128 ab22 = _mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 2, 2, 2));  // a2 a2 b2 b2
    const __m128 v1 = _mm_shuffle_ps(bc11, ab22, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 ca23 = _mm_shuffle_ps(fc, fa, _MM_SHUFFLE(3, 3, 2, 2));  // c2 c2 a3 a3
    const __m128 bc33 = _mm_shuffle_ps(fb, fc, _MM_SHUFFLE(3, 3, 3, 3));  // b3 b3 c3 c3
    const __m128 v2 = _mm_shuffle_ps(ca23, bc33, _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_si128((__m128i*)Bytes, _mm_castps_si128(v0));
    _mm_storeu_si128((__m128i*)(Bytes + 16), _mm_castps_si128(v1));
    _mm_storeu_si128((__m128i*)(Bytes + 32), _mm_castps_si128(v2));
}

// The 24-bit sums of sixteen packed samples (48 bytes, nothing outside them
// read). Lane i of slot r is sample 4i + r. Device samples are taken as
// offset binary (the sample plus 2^23, 0 to 2^24 - 1) and stream samples
// sign-extended, so that the sum cannot overflow its lane and is clamped to
// 0 to 2^24 - 1 by two compares; its top byte is left undefined.
VOID AddPacked24Wide(PUCHAR Device, const UCHAR* Stream) {
    const __m128i low24 = _mm_set1_epi32(0x00FFFFFF);
    const __m128i sign24 = _mm_set1_epi32(0x00800000);
    const __m128i zero = _mm_setzero_si128();
    __m128i device[4];
    __m128i stream[4];
    // Words that start at the sample hold it in their low three bytes; words
    // that start a byte before it, in their high three bytes.
    for (ULONG r = 0; r < 3; r++) {
        device[r] = _mm_xor_si128(_mm_and_si128(WordsEvery12(Device + 3 * r), low24), sign24);
    }
    device[3] = _mm_xor_si128(_mm_srli_epi32(WordsEvery12(Device + 8), 8), sign24);
    stream[0] = _mm_srai_epi32(_mm_slli_epi32(WordsEvery12(Stream), 8), 8);
    for (ULONG r = 1; r < 4; r++) stream[r] = _mm_srai_epi32(WordsEvery12(Stream + 3 * r - 1), 8);
    __m128i sum[4];
    for (ULONG r = 0; r < 4; r++) {
        const __m128i total = _mm_add_epi32(device[r], stream[r]);
        const __m128i below = _mm_cmpgt_epi32(zero, total);
        const __m128i above = _mm_cmpgt_epi32(total, low24);
        sum[r] = _mm_andnot_si128(below, _mm_or_si128(total, above));
    }
    // Words 3i, 3i + 1 and 3i + 2 of the twelve, the samples' top bits turned
    // back from offset binary.
    const __m128i a = _mm_xor_si128(_mm_or_si128(_mm_and_si128(sum[0], low24), _mm_slli_epi32(sum[1], 24)), sign24);
    const __m128i b = _mm_xor_si128(
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(sum[1], 8), _mm_set1_epi32(0x0000FFFF)), _mm_slli_epi32(sum[2], 16)),
        _mm_set1_epi32(0x00008000));
    const __m128i c = _mm_xor_si128(
        _mm_or_si128(_mm_and_si128(_mm_srli_epi32(sum[2], 16), _mm_set1_epi32(0x000000FF)), _mm_slli_epi32(sum[3], 8)),
        _mm_set1_epi32((int)0x80000080));
    StoreWords24(Device, a, b, c);
}

ULONG AddWide24(PUCHAR Device, const UCHAR* Stream, ULONG Count) {
    ULONG done = 0;
    for (; done + 16 <= Count; done += 16) AddPacked24Wide(Device + 3 * done, Stream + 3 * done);
    return done;
}

ULONG AddWide32(PUCHAR Device, const UCHAR* Stream, ULONG Count) {
    ULONG done = 0;
    for (; done + 8 <= Count; done += 8) {
        const __m128i a0 = _mm_loadu_si128((const __m128i*)(Device + 4 * done));
        const __m128i a1 = _mm_loadu_si128((const __m128i*)(Device + 4 * done + 16));
        const __m128i b0 = _mm_loadu_si128((const __m128i*)(Stream + 4 * done));
        const __m128i b1 = _mm_loadu_si128((const __m128i*)(Stream + 4 * done + 16));
        _mm_storeu_si128((__m128i*)(Device + 4 * done), SaturatedAddWide(a0, b0));
        _mm_storeu_si128((__m128i*)(Device + 4 * done + 16), SaturatedAddWide(a1, b1));
    }
    for (; done + 4 <= Count; done += 4) {
        const __m128i a = _mm_loadu_si128((const __m128i*)(Device + 4 * done));
        const __m128i b = _mm_loadu_si128((const __m128i*)(Stream + 4 * done));
        _mm_storeu_si128((__m128i*)(Device + 4 * done), SaturatedAddWide(a, b));
    }
    return done;
}

// Left-justified 16-bit samples saturate exactly as 16-bit values do.
ULONG AddWide16(PUCHAR Device, const UCHAR* Stream, ULONG Count) {
    ULONG done = 0;
    for (; done + 8 <= Count; done += 8) {
        const __m128i a = _mm_loadu_si128((const __m128i*)(Device + 2 * done));
        const __m128i b = _mm_loadu_si128((const __m128i*)(Stream + 2 * done));
        _mm_storeu_si128((__m128i*)(Device + 2 * done), _mm_adds_epi16(a, b));
    }
    return done;
}
#endif

// Four packed 24-bit samples are three words: unpacked to left-justified
// values and packed again, every word read before any is written.
VOID Unpack24(const UCHAR* Bytes, LONG* Samples) {
    const ULONG w0 = Load32(Bytes);
    const ULONG w1 = Load32(Bytes + 4);
    const ULONG w2 = Load32(Bytes + 8);
    Samples[0] = (LONG)(w0 << 8);
    Samples[1] = (LONG)((w0 >> 24) << 8 | w1 << 16);
    Samples[2] = (LONG)((w1 >> 16) << 8 | w2 << 24);
    Samples[3] = (LONG)(w2 & 0xFFFFFF00UL);
}

VOID Pack24(PUCHAR Bytes, const LONG* Samples) {
    const ULONG r0 = (ULONG)Samples[0];
    const ULONG r1 = (ULONG)Samples[1];
    const ULONG r2 = (ULONG)Samples[2];
    const ULONG r3 = (ULONG)Samples[3];
    Store32(Bytes, r0 >> 8 | (r1 & 0x0000FF00UL) << 16);
    Store32(Bytes + 4, r1 >> 16 | (r2 >> 8) << 16);
    Store32(Bytes + 8, r2 >> 24 | (r3 & 0xFFFFFF00UL));
}

ULONG AddWords24(PUCHAR Device, const UCHAR* Stream, ULONG Count) {
    ULONG done = 0;
    for (; done + 4 <= Count; done += 4) {
        LONG a[4];
        LONG b[4];
        Unpack24(Device + 3 * done, a);
        Unpack24(Stream + 3 * done, b);
        for (int i = 0; i < 4; i++) a[i] = SaturatedAdd(a[i], b[i]);
        Pack24(Device + 3 * done, a);
    }
    return done;
}

// The samples of one frame (or of frames back to back).
template <ULONG D, ULONG S>
VOID AddSamples(PUCHAR Device, const UCHAR* Stream, ULONG Count) {
    ULONG c = 0;
#ifdef SAMPLE_RUNS_SSE2
    if constexpr (D == S && D == 4) c = AddWide32(Device, Stream, Count);
    if constexpr (D == S && D == 2) c = AddWide16(Device, Stream, Count);
#endif
#ifdef SAMPLE_RUNS_SSE2
    if constexpr (D == S && D == 3) c = AddWide24(Device, Stream, Count);
#endif
    if constexpr (D == S && D == 3) c += AddWords24(Device + 3 * c, Stream + 3 * c, Count - c);
    for (; c < Count; c++) {
        const BOOLEAN last = c + 1 == Count;
        PUCHAR slot = Device + c * D;
        Store<D>(slot, SaturatedAdd(Load<D>(slot, last), Load<S>(Stream + c * S, last)), last);
    }
}

template <ULONG D, ULONG S>
VOID AddFrames(const SampleFrames* Device, const SampleFrames* Stream, ULONG Channels, ULONG Frames) {
    // Frames back to back in both are one run of samples.
    if (Device->Stride == Channels * D && Stream->Stride == Channels * S) {
        AddSamples<D, S>(Device->Data, Stream->Data, Channels * Frames);
        return;
    }
    for (ULONG f = 0; f < Frames; f++) {
        AddSamples<D, S>(Device->Data + f * Device->Stride, Stream->Data + f * Stream->Stride, Channels);
    }
}

template <ULONG S, ULONG D>
VOID ConvertSamples(PUCHAR Stream, const UCHAR* Device, ULONG Count) {
    for (ULONG c = 0; c < Count; c++) {
        const BOOLEAN last = c + 1 == Count;
        Store<S>(Stream + c * S, Load<D>(Device + c * D, last), last);
    }
}

template <ULONG S, ULONG D>
VOID ConvertFrames(const SampleFrames* Stream, const SampleFrames* Device, ULONG Channels, ULONG Frames) {
    if (Device->Stride == Channels * D && Stream->Stride == Channels * S) {
        ConvertSamples<S, D>(Stream->Data, Device->Data, Channels * Frames);
        return;
    }
    for (ULONG f = 0; f < Frames; f++) {
        ConvertSamples<S, D>(Stream->Data + f * Stream->Stride, Device->Data + f * Device->Stride, Channels);
    }
}

template <ULONG D>
VOID AddFramesFrom(const SampleFrames* Device, const SampleFrames* Stream, ULONG Channels, ULONG Frames) {
    switch (Stream->SampleBytes) {
    case 2:
        AddFrames<D, 2>(Device, Stream, Channels, Frames);
        break;
    case 3:
        AddFrames<D, 3>(Device, Stream, Channels, Frames);
        break;
    case 4:
        AddFrames<D, 4>(Device, Stream, Channels, Frames);
        break;
    default:
        break;
    }
}

template <ULONG S>
VOID ConvertFramesFrom(const SampleFrames* Stream, const SampleFrames* Device, ULONG Channels, ULONG Frames) {
    switch (Device->SampleBytes) {
    case 1:
        ConvertFrames<S, 1>(Stream, Device, Channels, Frames);
        break;
    case 2:
        ConvertFrames<S, 2>(Stream, Device, Channels, Frames);
        break;
    case 3:
        ConvertFrames<S, 3>(Stream, Device, Channels, Frames);
        break;
    case 4:
        ConvertFrames<S, 4>(Stream, Device, Channels, Frames);
        break;
    default:
        break;
    }
}

// The same width is the same bytes.
VOID CopyFrames(const SampleFrames* Stream, const SampleFrames* Device, ULONG Channels, ULONG Frames) {
    const ULONG bytes = Channels * Stream->SampleBytes;
    if (Device->Stride == bytes && Stream->Stride == bytes) {
        RtlCopyMemory(Stream->Data, Device->Data, (SIZE_T)bytes * Frames);
        return;
    }
    for (ULONG f = 0; f < Frames; f++) {
        RtlCopyMemory(Stream->Data + f * Stream->Stride, Device->Data + f * Device->Stride, bytes);
    }
}

}  // namespace

VOID AddSampleFrames(const SampleFrames* Device, const SampleFrames* Stream, ULONG Channels, ULONG Frames) {
    switch (Device->SampleBytes) {
    case 2:
        AddFramesFrom<2>(Device, Stream, Channels, Frames);
        break;
    case 3:
        AddFramesFrom<3>(Device, Stream, Channels, Frames);
        break;
    case 4:
        AddFramesFrom<4>(Device, Stream, Channels, Frames);
        break;
    default:
        break;
    }
}

VOID ConvertSampleFrames(const SampleFrames* Stream, const SampleFrames* Device, ULONG Channels, ULONG Frames) {
    if (Stream->SampleBytes == Device->SampleBytes) {
        CopyFrames(Stream, Device, Channels, Frames);
        return;
    }
    switch (Stream->SampleBytes) {
    case 1:
        ConvertFramesFrom<1>(Stream, Device, Channels, Frames);
        break;
    case 2:
        ConvertFramesFrom<2>(Stream, Device, Channels, Frames);
        break;
    case 3:
        ConvertFramesFrom<3>(Stream, Device, Channels, Frames);
        break;
    case 4:
        ConvertFramesFrom<4>(Stream, Device, Channels, Frames);
        break;
    default:
        break;
    }
}

VOID SilenceSampleFrames(const SampleFrames* Stream, ULONG Channels, ULONG Frames) {
    const UCHAR silence = Stream->SampleBytes == 1 ? 0x80 : 0x00;
    for (ULONG f = 0; f < Frames; f++) {
        RtlFillMemory(Stream->Data + f * Stream->Stride, Channels * Stream->SampleBytes, silence);
    }
}
