// The shared-mode formats of a unit's Windows audio endpoints: found through
// the multimedia device API, read and set through the system's audio
// policy-configuration object. The DevInfoItem members are declared in
// deviceenumeration.h.
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>

// The endpoint property that holds the device instance ID behind the endpoint.
DEFINE_PROPERTYKEY(PKEY_Endpoint_DeviceInstance, 0xB3F8FA53, 0x0004, 0x438E, 0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B,
                   0xFC, 2);

// The system's audio policy-configuration object. Its vendor does not
// document it; only the slots below are called, by position.
DEFINE_GUID(CLSID_AudioPolicyConfig, 0x294935CE, 0xF637, 0x4E7C, 0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62);
DEFINE_GUID(IID_IAudioPolicyConfig, 0x568B9108, 0x44BF, 0x40B4, 0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20);

struct IAudioPolicyConfig : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Slot3Unused() = 0;
    // Slot 4: the endpoint's format, CoTaskMemAlloc'd (the caller frees it).
    virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(LPCWSTR endpointId, BOOL defaultFormat,
                                                      WAVEFORMATEX** format) = 0;
    // Slot 5: S_OK when the endpoint takes the format.
    virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(LPCWSTR endpointId, WAVEFORMATEX* format,
                                                      WAVEFORMATEX* mixFormat) = 0;
};

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no endpoint of the unit.
#define ENDPOINT_NOT_FOUND ((HRESULT)0x80070490)
// Attempts of the retrying rate change, and the pause between them.
#define ENDPOINT_RATE_ATTEMPTS 100
#define ENDPOINT_RETRY_PAUSE_MS 10

// Rewrites the format for the channels, container bits and rate. The
// extensible fields are written only when cbSize says the format carries
// them; the valid bits are kept while the container stays the same size.
// E_INVALIDARG for no format, no channels or no bits.
HRESULT FillWaveFormat(_Inout_ WAVEFORMATEX* format, _In_ USHORT channels, _In_ USHORT bits, _In_ ULONG sampleRate);
// The channel count the unit's table offers at these bits and rate, nearest
// to *channels (0 when the table offers none).
VOID AdaptChannelCount(_In_ BOOL capture, _In_ ULONG busSpeed, _Inout_ USHORT* channels, _In_ USHORT bits,
                       _In_ ULONG sampleRate);
