// The shared-mode formats of a unit's Windows endpoints: the endpoint is the
// one whose instance-ID property names the unit, its format is read and set
// through the audio policy-configuration object.
#include "endpointformats.h"

#include <functiondiscoverykeys_devpkey.h>
#include <propidl.h>

#include "comthread.h"
#include "devaccesstrace.h"
#include "devicerequests.h"

namespace {

constexpr WORD kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// Interface pointers released on every path.
template <typename Interface>
class Held {
public:
    Held() : pointer(NULL) {}
    ~Held() {
        if (pointer != NULL) pointer->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Interface** Receive() { return &pointer; }
    Interface* operator->() const { return pointer; }
    Interface* pointer;
};

class HeldValue {
public:
    HeldValue() { PropVariantInit(&value); }
    ~HeldValue() { PropVariantClear(&value); }
    HeldValue(const HeldValue&) = delete;
    HeldValue& operator=(const HeldValue&) = delete;
    PROPVARIANT value;
};

// Whether text contains the ID, compared without regard to case.
BOOL ContainsInstanceId(_In_z_ LPCWSTR text, _In_z_ LPCWSTR instanceId) {
    const size_t textLength = wcslen(text);
    const size_t idLength = wcslen(instanceId);
    if (idLength == 0) return FALSE;
    for (size_t start = 0; start + idLength <= textLength; ++start)
        if (_wcsnicmp(text + start, instanceId, idLength) == 0) return TRUE;
    return FALSE;
}

// Whether the endpoint names the unit (its friendly name must be there too).
BOOL EndpointOfUnit(_In_ IMMDevice* endpoint, _In_z_ LPCWSTR instanceId) {
    Held<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.Receive()))) return FALSE;
    HeldValue name;
    HeldValue device;
    if (FAILED(store->GetValue(PKEY_Device_FriendlyName, &name.value)) || name.value.vt != VT_LPWSTR) return FALSE;
    if (FAILED(store->GetValue(PKEY_Endpoint_DeviceInstance, &device.value)) || device.value.vt != VT_LPWSTR ||
        device.value.pwszVal == NULL)
        return FALSE;
    return ContainsInstanceId(device.value.pwszVal, instanceId);
}

// The ID of the unit's endpoint of the direction: an active one when there
// is one, else the first that names the unit. The caller frees it.
HRESULT FindUnitEndpoint(_In_ BOOL capture, _In_z_ LPCWSTR instanceId, _Outptr_ LPWSTR* endpointId) {
    *endpointId = NULL;
    Held<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CreateWithComFallback(CLSID_MMDeviceEnumerator, IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void**>(enumerator.Receive()));
    if (FAILED(hr)) return hr;
    Held<IMMDeviceCollection> endpoints;
    hr = enumerator->EnumAudioEndpoints(capture ? eCapture : eRender, DEVICE_STATEMASK_ALL, endpoints.Receive());
    UINT count = 0;
    if (SUCCEEDED(hr)) hr = endpoints->GetCount(&count);
    if (FAILED(hr)) return hr;
    BOOL foundActive = FALSE;
    for (UINT index = 0; index < count && !foundActive; ++index) {
        Held<IMMDevice> endpoint;
        LPWSTR id = NULL;
        DWORD state = 0;
        if (FAILED(endpoints->Item(index, endpoint.Receive())) || FAILED(endpoint->GetId(&id))) continue;
        if (EndpointOfUnit(endpoint.pointer, instanceId) && SUCCEEDED(endpoint->GetState(&state)) &&
            (*endpointId == NULL || state == DEVICE_STATE_ACTIVE)) {
            CoTaskMemFree(*endpointId);
            *endpointId = id;
            id = NULL;
            foundActive = state == DEVICE_STATE_ACTIVE;
        }
        CoTaskMemFree(id);
    }
    return *endpointId != NULL ? S_OK : ENDPOINT_NOT_FOUND;
}

// The policy object and an endpoint's current format, released at the end.
class EndpointFormat {
public:
    EndpointFormat() : format(NULL) {}
    ~EndpointFormat() { CoTaskMemFree(format); }
    EndpointFormat(const EndpointFormat&) = delete;
    EndpointFormat& operator=(const EndpointFormat&) = delete;
    HRESULT Read(_In_z_ LPCWSTR endpointId) {
        HRESULT hr = CreateWithComFallback(CLSID_AudioPolicyConfig, IID_IAudioPolicyConfig,
                                           reinterpret_cast<void**>(policy.Receive()));
        if (SUCCEEDED(hr)) hr = policy->GetDeviceFormat(endpointId, FALSE, &format);
        if (SUCCEEDED(hr) && format == NULL) hr = E_FAIL;
        return hr;
    }
    Held<IAudioPolicyConfig> policy;
    WAVEFORMATEX* format;
};

// The ID of the unit's endpoint of the direction, freed at the end.
class UnitEndpoint {
public:
    UnitEndpoint() : id(NULL) {}
    ~UnitEndpoint() { CoTaskMemFree(id); }
    UnitEndpoint(const UnitEndpoint&) = delete;
    UnitEndpoint& operator=(const UnitEndpoint&) = delete;
    LPWSTR id;
};

VOID TraceWaveFormat(_In_ const WAVEFORMATEX* format) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "wfx->wFormatTag %#x", format->wFormatTag);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "wfx->nChannels %u", format->nChannels);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "wfx->wBitsPerSample %u", format->wBitsPerSample);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "wfx->nSamplesPerSec %lu", format->nSamplesPerSec);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "wfx->nBlockAlign %u", format->nBlockAlign);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "wfx->nAvgBytesPerSec %lu", format->nAvgBytesPerSec);
    if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize < kExtensibleExtraBytes) return;
    auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "ex->Samples.wValidBitsPerSample %u",
                extensible->Samples.wValidBitsPerSample);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENDPOINTS, "ex->dwChannelMask %#lx", extensible->dwChannelMask);
}

BOOL IsRetryable(_In_ HRESULT hr) {
    static const HRESULT retryable[] = {static_cast<HRESULT>(0x8007001F), static_cast<HRESULT>(0x80070079),
                                        static_cast<HRESULT>(0x80070490), static_cast<HRESULT>(0x80070651),
                                        static_cast<HRESULT>(0x887C0034), static_cast<HRESULT>(0x88890008)};
    for (HRESULT code : retryable)
        if (hr == code) return TRUE;
    return FALSE;
}

VOID DiscardMouseMessages() {
    MSG message;
    while (PeekMessageW(&message, NULL, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
}

}  // namespace

HRESULT FillWaveFormat(_Inout_ WAVEFORMATEX* format, _In_ USHORT channels, _In_ USHORT bits, _In_ ULONG sampleRate) {
    if (format == NULL || channels == 0 || bits == 0) return E_INVALIDARG;
    const ULONG blockAlign = static_cast<ULONG>(channels) * bits / 8;
    if (blockAlign == 0 || blockAlign > 0xFFFF) return E_INVALIDARG;
    const WORD previousBits = format->wBitsPerSample;
    format->nChannels = channels;
    format->nSamplesPerSec = sampleRate;
    format->wBitsPerSample = bits;
    format->nBlockAlign = static_cast<WORD>(blockAlign);
    format->nAvgBytesPerSec = blockAlign * sampleRate;
    if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return S_OK;
    if (format->cbSize < kExtensibleExtraBytes) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENDPOINTS, "extensible format of %u extra bytes", format->cbSize);
        return S_OK;
    }
    auto* extensible = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format);
    // 24 valid bits in a 32-bit container stay so while the container does.
    const WORD valid = extensible->Samples.wValidBitsPerSample;
    if (previousBits != bits || valid == 0 || valid > bits) extensible->Samples.wValidBitsPerSample = bits;
    extensible->dwChannelMask = channels == 1   ? SPEAKER_FRONT_CENTER
                                : channels == 2 ? SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT
                                                : 0;
    return S_OK;
}

VOID AdaptChannelCount(_In_ BOOL capture, _In_ ULONG busSpeed, _Inout_ USHORT* channels, _In_ USHORT bits,
                       _In_ ULONG sampleRate) {
    const KSDATARANGE_AUDIO* rows = NULL;
    ULONG count = 0;
    GetFormatRanges(capture, busSpeed, &rows, &count);
    ULONG offered = 0;
    for (ULONG index = 0; index < count; ++index) {
        const KSDATARANGE_AUDIO& row = rows[index];
        if (sampleRate >= row.MinimumSampleFrequency && sampleRate <= row.MaximumSampleFrequency &&
            bits >= row.MinimumBitsPerSample && bits <= row.MaximumBitsPerSample && row.MaximumChannels > offered)
            offered = row.MaximumChannels;
    }
    const ULONG current = *channels;
    if (offered == 0) {
        *channels = 0;
    } else if (offered < current) {
        *channels = static_cast<USHORT>(offered);
    } else if (offered > current) {
        if (offered < 2) {
            *channels = 0;
        } else if (current != 2) {
            const ULONG towardsTwo = current > 2 ? current - 2 : 2 - current;
            *channels = static_cast<USHORT>(towardsTwo < offered - current ? 2 : offered);
        }
    }
}

HRESULT DevInfoItem::GetMMDeviceFormat(_In_ BOOL capture, _Out_ USHORT* channels, _Out_ USHORT* bits,
                                       _Out_ ULONG* sampleRate) const {
    UnitEndpoint endpoint;
    HRESULT hr = FindUnitEndpoint(capture, instanceId, &endpoint.id);
    if (SUCCEEDED(hr)) hr = GetEndpointFormat(endpoint.id, channels, bits, sampleRate);
    if (FAILED(hr)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENDPOINTS, "endpoint format: %!HRESULT!", hr);
    return hr;
}

HRESULT DevInfoItem::SetMMDeviceFormat(_In_ BOOL capture, _In_ USHORT channels, _In_ USHORT bits,
                                       _In_ ULONG sampleRate) const {
    UnitEndpoint endpoint;
    HRESULT hr = FindUnitEndpoint(capture, instanceId, &endpoint.id);
    if (SUCCEEDED(hr)) hr = SetEndpointFormat(endpoint.id, channels, bits, sampleRate);
    if (FAILED(hr)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENDPOINTS, "endpoint format not set: %!HRESULT!", hr);
    return hr;
}

HRESULT DevInfoItem::GetEndpointFormat(_In_z_ LPCWSTR endpointId, _Out_ USHORT* channels, _Out_ USHORT* bits,
                                       _Out_ ULONG* sampleRate) const {
    EndpointFormat current;
    HRESULT hr = current.Read(endpointId);
    if (FAILED(hr)) return hr;
    *channels = current.format->nChannels;
    *bits = current.format->wBitsPerSample;
    *sampleRate = current.format->nSamplesPerSec;
    return S_OK;
}

HRESULT DevInfoItem::SetEndpointFormat(_In_z_ LPCWSTR endpointId, _In_ USHORT channels, _In_ USHORT bits,
                                       _In_ ULONG sampleRate) const {
    // A format without channels or bits is never sent.
    if (channels == 0 || bits == 0) return E_INVALIDARG;
    EndpointFormat current;
    HRESULT hr = current.Read(endpointId);
    if (SUCCEEDED(hr)) hr = FillWaveFormat(current.format, channels, bits, sampleRate);
    if (FAILED(hr)) return hr;
    TraceWaveFormat(current.format);
    return current.policy->SetDeviceFormat(endpointId, current.format, NULL);
}

HRESULT DevInfoItem::SetMMDeviceRateOnce(_In_ BOOL capture, _In_ ULONG sampleRate) const {
    ULONG speed = 0;
    if (!GetUsbSpeed(&speed)) return E_FAIL;
    USHORT channels = 0;
    USHORT bits = 0;
    ULONG currentRate = 0;
    HRESULT hr = GetMMDeviceFormat(capture, &channels, &bits, &currentRate);
    if (FAILED(hr)) return hr;
    AdaptChannelCount(capture, speed, &channels, bits, sampleRate);
    if (channels == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENDPOINTS, "no channels at %u bits, %lu Hz", bits, sampleRate);
        return E_INVALIDARG;
    }
    return SetMMDeviceFormat(capture, channels, bits, sampleRate);
}

HRESULT DevInfoItem::SetMMDeviceRateRetry(_In_ BOOL capture, _In_ ULONG sampleRate) const {
    HRESULT hr = E_FAIL;
    for (ULONG attempt = 0; attempt < ENDPOINT_RATE_ATTEMPTS; ++attempt) {
        hr = SetMMDeviceRateOnce(capture, sampleRate);
        if (SUCCEEDED(hr)) return hr;
        if (!IsRetryable(hr)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENDPOINTS, "endpoint rate: %!HRESULT!", hr);
            return hr;
        }
        if (attempt + 1 == ENDPOINT_RATE_ATTEMPTS) break;
        DiscardMouseMessages();
        Sleep(ENDPOINT_RETRY_PAUSE_MS);
    }
    return hr;
}

HRESULT DevInfoItem::SetMMDeviceRate(_In_ ULONG sampleRate) const {
    HRESULT hr = SetMMDeviceRateOnce(TRUE, sampleRate);
    if (SUCCEEDED(hr)) hr = SetMMDeviceRateOnce(FALSE, sampleRate);
    return hr;
}
