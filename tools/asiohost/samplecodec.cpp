// Little-endian sample types only: this host runs where the driver does.
#include "samplecodec.h"

#include <cmath>
#include <cstring>

namespace asiohost {
namespace {

// Int32LSB16 ... Int32LSB24: the sample in the low bits of 32, sign-extended.
int Justification(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt32LSB16:
        return 16;
    case ASIOSTInt32LSB18:
        return 18;
    case ASIOSTInt32LSB20:
        return 20;
    case ASIOSTInt32LSB24:
        return 24;
    default:
        // Zero doubles as "not one of these types". Callers test for it before computing 32 -
        // bits, because shifting a 32-bit value by 32 is undefined.
        return 0;
    }
}

int32_t FromDouble(double value) {
    double scaled = std::round(value * 2147483648.0);
    // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
    // An input of 1.0 scales to 2147483648, one above INT32_MAX, while 0.5 fits as 1073741824.
    if (scaled >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

}  // namespace

bool SampleTypeSupported(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
    case ASIOSTInt24LSB:
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
    case ASIOSTFloat64LSB:
        return true;
    default:
        // DSD types have names in SampleTypeName but end here as unsupported.
        return Justification(type) != 0;
    }
}

size_t SampleBytes(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTFloat64LSB:
        return 8;
    // Unsupported types also get 4, so this size means something only after SampleTypeSupported
    // has said yes.
    default:
        return 4;
    }
}

const char* SampleTypeName(ASIOSampleType type) {
    switch (type) {
    case ASIOSTInt16LSB:
        return "Int16LSB";
    case ASIOSTInt24LSB:
        return "Int24LSB";
    case ASIOSTInt32LSB:
        return "Int32LSB";
    case ASIOSTFloat32LSB:
        return "Float32LSB";
    case ASIOSTFloat64LSB:
        return "Float64LSB";
    case ASIOSTInt32LSB16:
        return "Int32LSB16";
    case ASIOSTInt32LSB18:
        return "Int32LSB18";
    case ASIOSTInt32LSB20:
        return "Int32LSB20";
    case ASIOSTInt32LSB24:
        return "Int32LSB24";
    case ASIOSTDSDInt8LSB1:
        return "DSDInt8LSB1";
    case ASIOSTDSDInt8MSB1:
        return "DSDInt8MSB1";
    case ASIOSTDSDInt8NER8:
        return "DSDInt8NER8";
    default:
        return "other";
    }
}

void DecodeSamples(ASIOSampleType type, const void* from, int32_t* to, size_t count) {
    auto* bytes = static_cast<const uint8_t*>(from);
    for (size_t i = 0; i < count; ++i) {
        switch (type) {
        case ASIOSTInt16LSB: {
            // Copied with memcpy, so the buffer needs no particular alignment.
            int16_t v;
            memcpy(&v, bytes + 2 * i, 2);
            // Shifted as unsigned to avoid left-shifting a negative value; -1 becomes 0xFFFF0000.
            to[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
            break;
        }
        case ASIOSTInt24LSB: {
            const uint8_t* b = bytes + 3 * i;
            // The three bytes fill the top of the word and the low byte is zero: 56 34 12 becomes
            // 0x12345600.
            to[i] = static_cast<int32_t>(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24);
            break;
        }
        case ASIOSTFloat32LSB: {
            float v;
            memcpy(&v, bytes + 4 * i, 4);
            to[i] = FromDouble(v);
            break;
        }
        case ASIOSTFloat64LSB: {
            double v;
            memcpy(&v, bytes + 8 * i, 8);
            to[i] = FromDouble(v);
            break;
        }
        default: {
            int32_t v;
            memcpy(&v, bytes + 4 * i, 4);
            int bits = Justification(type);
            // The shift pushes out the sign copies and brings the sample to full scale: for 24
            // bits, 0x00123456 becomes 0x12345600. Plain Int32LSB passes unchanged.
            to[i] = bits ? static_cast<int32_t>(static_cast<uint32_t>(v) << (32 - bits)) : v;
            break;
        }
        }
    }
}

void EncodeSamples(ASIOSampleType type, const int32_t* from, void* to, size_t count) {
    auto* bytes = static_cast<uint8_t*>(to);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = static_cast<uint32_t>(from[i]);
        switch (type) {
        case ASIOSTInt16LSB: {
            // Keeps the top 16 bits without rounding or dither: 0x12348FFF is written as 0x1234.
            int16_t s = static_cast<int16_t>(v >> 16);
            memcpy(bytes + 2 * i, &s, 2);
            break;
        }
        case ASIOSTInt24LSB: {
            uint8_t* b = bytes + 3 * i;
            b[0] = uint8_t(v >> 8);
            b[1] = uint8_t(v >> 16);
            b[2] = uint8_t(v >> 24);
            break;
        }
        case ASIOSTFloat32LSB: {
            // A float holds 24 significant bits, so samples with the low 8 bits clear, like the
            // loopback pattern, survive exactly. INT32_MAX rounds up to 1.0, which FromDouble
            // clamps back.
            float f = static_cast<float>(from[i] / 2147483648.0);
            memcpy(bytes + 4 * i, &f, 4);
            break;
        }
        case ASIOSTFloat64LSB: {
            // A double holds every 32-bit sample exactly, so decoding returns the same value.
            double d = from[i] / 2147483648.0;
            memcpy(bytes + 8 * i, &d, 8);
            break;
        }
        default: {
            int bits = Justification(type);
            // Shifts the signed value, so the sign fills the upper bits: for 24 bits, -256 becomes
            // -1.
            int32_t s = bits ? from[i] >> (32 - bits) : from[i];
            memcpy(bytes + 4 * i, &s, 4);
            break;
        }
        }
    }
}

}  // namespace asiohost
