// The audio policy-configuration object: an endpoint's shared-mode format,
// kept in the machine's registry under the endpoint, and taken only when the
// endpoint is present and its filter's streaming pin offers the format.
#include "mmdevice.h"

#include <winioctl.h>

#include <cstring>

namespace qtr5um {
namespace {

DEFINE_GUID(kPolicyConfigClass, 0x294935CE, 0xF637, 0x4E7C, 0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62);
DEFINE_GUID(kPolicyConfigInterface, 0x568B9108, 0x44BF, 0x40B4, 0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20);
DEFINE_GUID(kPcmSubFormat, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(kPinPropertySet, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);

constexpr HRESULT kUnsupportedFormat = static_cast<HRESULT>(0x88890008);
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004);
constexpr DWORD kKsProperty = CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kPinCount = 1, kPinDataFlow = 2, kPinDataRanges = 3, kPinCommunication = 7;
constexpr ULONG kDataFlowIn = 1, kDataFlowOut = 2, kCommunicationSink = 1;
constexpr WORD kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
constexpr LPCWSTR kFormatValue = u"DeviceFormat";

struct PinRequest {
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG pin;
    ULONG reserved;
};
static_assert(sizeof(PinRequest) == 32, "KSP_PIN is 32 bytes");

std::u16string FormatKey(const AudioEndpoint& endpoint) {
    std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
    key += endpoint.capture ? u"Capture\\" : u"Render\\";
    for (char16_t c : endpoint.filterPath) key += c == u'\\' ? u'#' : (c >= u'A' && c <= u'Z' ? c + 32 : c);
    return key;
}

WAVEFORMATEXTENSIBLE DefaultFormat(const AudioEndpoint& endpoint) {
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.wBitsPerSample = 24;
    format.Format.nSamplesPerSec = endpoint.filterRate ? endpoint.filterRate : 44100;
    format.Format.nBlockAlign = 6;
    format.Format.nAvgBytesPerSec = 6 * format.Format.nSamplesPerSec;
    format.Format.cbSize = kExtensibleExtra;
    format.Samples.wValidBitsPerSample = 24;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = kPcmSubFormat;
    return format;
}

std::vector<BYTE> StoredFormat(const AudioEndpoint& endpoint) {
    std::vector<BYTE> bytes(sizeof(WAVEFORMATEXTENSIBLE));
    HKEY key;
    DWORD size = static_cast<DWORD>(bytes.size());
    DWORD type = 0;
    bool found = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, FormatKey(endpoint).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        found = RegQueryValueExW(key, kFormatValue, NULL, &type, bytes.data(), &size) == ERROR_SUCCESS &&
                type == REG_BINARY && size >= sizeof(WAVEFORMATEX);
        RegCloseKey(key);
    }
    if (found) {
        WAVEFORMATEX head;
        memcpy(&head, bytes.data(), sizeof head);
        found = sizeof(WAVEFORMATEX) + head.cbSize <= size;
        bytes.resize(sizeof(WAVEFORMATEX) + head.cbSize);
    }
    if (!found) {
        WAVEFORMATEXTENSIBLE format = DefaultFormat(endpoint);
        bytes.assign(reinterpret_cast<BYTE*>(&format), reinterpret_cast<BYTE*>(&format) + sizeof format);
    }
    return bytes;
}

HRESULT StoreFormat(const AudioEndpoint& endpoint, const BYTE* format, DWORD size) {
    HKEY key;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, FormatKey(endpoint).c_str(), 0, NULL, 0, KEY_WRITE, NULL, &key, NULL);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    status = RegSetValueExW(key, kFormatValue, 0, REG_BINARY, format, size);
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(status);
}

// A PCM format whose fields agree with each other; its size in *size.
bool ConsistentPcm(const WAVEFORMATEX* format, DWORD* size, WORD* validBits) {
    *size = sizeof(WAVEFORMATEX);
    *validBits = format->wBitsPerSample;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (format->cbSize < kExtensibleExtra) return false;
        auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        if (!IsEqualGUID(extensible->SubFormat, kPcmSubFormat)) return false;
        *validBits = extensible->Samples.wValidBitsPerSample;
        *size = sizeof(WAVEFORMATEXTENSIBLE);
    } else if (format->wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    const ULONG block = static_cast<ULONG>(format->nChannels) * format->wBitsPerSample / 8;
    return format->nChannels != 0 && format->wBitsPerSample % 8 == 0 && *validBits != 0 &&
           *validBits <= format->wBitsPerSample && format->nBlockAlign == block &&
           format->nAvgBytesPerSec == block * format->nSamplesPerSec;
}

class FilterFile {
public:
    explicit FilterFile(const std::u16string& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL)) {}
    ~FilterFile() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    FilterFile(const FilterFile&) = delete;
    FilterFile& operator=(const FilterFile&) = delete;
    bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // A pin property into value; the bytes returned, 0 on failure.
    DWORD PinProperty(ULONG id, ULONG pin, void* value, DWORD size) const {
        PinRequest request = {kPinPropertySet, id, 1 /* get */, pin, 0};
        DWORD returned = 0;
        if (!DeviceIoControl(handle_, kKsProperty, &request, sizeof request, value, size, &returned, NULL)) return 0;
        return returned <= size ? returned : 0;
    }
    bool PinULong(ULONG id, ULONG pin, ULONG* value) const {
        return PinProperty(id, pin, value, sizeof *value) == sizeof *value;
    }

private:
    HANDLE handle_;
};

struct alignas(8) AudioRange {
    BYTE header[64];
    ULONG maximumChannels, minimumBits, maximumBits, minimumRate, maximumRate;
};
static_assert(sizeof(AudioRange) == 88, "an audio data range is 88 bytes");

bool RangesOffer(const BYTE* list, DWORD bytes, const WAVEFORMATEX* format, WORD validBits) {
    ULONG count = 0;
    if (bytes < 8) return false;
    memcpy(&count, list + 4, sizeof count);
    DWORD at = 8;
    for (ULONG index = 0; index < count && at + sizeof(AudioRange) <= bytes; ++index) {
        at = (at + 7) & ~7u;
        if (at + sizeof(AudioRange) > bytes) break;
        AudioRange range;
        memcpy(&range, list + at, sizeof range);
        ULONG formatSize = 0;
        memcpy(&formatSize, range.header, sizeof formatSize);
        if (formatSize < sizeof(AudioRange)) return false;
        at += formatSize;
        if (format->nChannels <= range.maximumChannels && validBits >= range.minimumBits &&
            format->wBitsPerSample <= range.maximumBits && format->nSamplesPerSec >= range.minimumRate &&
            format->nSamplesPerSec <= range.maximumRate)
            return true;
    }
    return false;
}

// Whether the filter's streaming pin of the direction offers the format.
bool FilterOffers(const AudioEndpoint& endpoint, const WAVEFORMATEX* format, WORD validBits) {
    FilterFile filter(endpoint.filterPath);
    ULONG pins = 0;
    if (!filter.Open() || !filter.PinULong(kPinCount, 0, &pins)) return false;
    for (ULONG pin = 0; pin < pins && pin < 64; ++pin) {
        ULONG flow = 0, communication = 0;
        if (!filter.PinULong(kPinDataFlow, pin, &flow) || !filter.PinULong(kPinCommunication, pin, &communication))
            continue;
        if (communication != kCommunicationSink || flow != (endpoint.capture ? kDataFlowOut : kDataFlowIn)) continue;
        std::vector<BYTE> list(16384);
        DWORD bytes = filter.PinProperty(kPinDataRanges, pin, list.data(), static_cast<DWORD>(list.size()));
        return RangesOffer(list.data(), bytes, format, validBits);
    }
    return false;
}

// The interface's slots: 3 unused, 4 the get, 5 the set. The object's own
// virtual functions come after them.
struct PolicyConfigSlots : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR endpointId, BOOL, WAVEFORMATEX** format) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR endpointId, WAVEFORMATEX* format, WAVEFORMATEX*) = 0;
};

class PolicyConfig : public ComObject<PolicyConfigSlots> {
public:
    HRESULT STDMETHODCALLTYPE Reserved() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR endpointId, BOOL, WAVEFORMATEX** format) override {
        if (!endpointId || !format) return E_POINTER;
        *format = NULL;
        AudioEndpoint endpoint;
        if (!FindAudioEndpoint(endpointId, &endpoint)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        std::vector<BYTE> bytes = StoredFormat(endpoint);
        *format = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes.size()));
        if (!*format) return E_OUTOFMEMORY;
        memcpy(*format, bytes.data(), bytes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR endpointId, WAVEFORMATEX* format, WAVEFORMATEX*) override {
        if (!endpointId || !format) return E_POINTER;
        AudioEndpoint endpoint;
        if (!FindAudioEndpoint(endpointId, &endpoint)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        if (endpoint.state != DEVICE_STATE_ACTIVE) return kDeviceInvalidated;
        DWORD size = 0;
        WORD validBits = 0;
        if (!ConsistentPcm(format, &size, &validBits) || !FilterOffers(endpoint, format, validBits))
            return kUnsupportedFormat;
        return StoreFormat(endpoint, reinterpret_cast<const BYTE*>(format), size);
    }

protected:
    const IID& OwnIid() const override { return kPolicyConfigInterface; }
};

}  // namespace

HRESULT NewPolicyConfig(REFIID interfaceId, LPVOID* object) {
    auto* policy = new PolicyConfig;
    HRESULT hr = policy->QueryInterface(interfaceId, object);
    policy->Release();
    return hr;
}

HRESULT CreateBuiltInObject(REFCLSID classId, LPUNKNOWN outer, REFIID interfaceId, LPVOID* object) {
    const bool enumerator = IsEqualCLSID(classId, CLSID_MMDeviceEnumerator);
    if (!enumerator && !IsEqualCLSID(classId, kPolicyConfigClass)) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    return enumerator ? NewDeviceEnumerator(interfaceId, object) : NewPolicyConfig(interfaceId, object);
}

}  // namespace qtr5um
