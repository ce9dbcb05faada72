// The endpoint enumerator, its collections, endpoints and property stores.
// Endpoints are made from the audio interfaces each time they are listed, so
// a filter that appears or goes between two listings is seen by the second.
#include "mmdevice.h"

#include <functiondiscoverykeys_devpkey.h>
#include <setupapi.h>

#include <atomic>
#include <cstdlib>

namespace qtr5um {
namespace {

// {B3F8FA53-0004-438E-9003-51A46E139BFC},2: the device instance behind an endpoint.
constexpr PROPERTYKEY kEndpointInstanceKey = {
    {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 2};

std::u16string Lower(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

// The rate of "...\wave_<rate>", 0 when the name carries none; npos when it
// is no wave filter.
size_t WaveReference(const std::u16string& lowerPath, ULONG* rate) {
    size_t slash = lowerPath.rfind(u'\\');
    if (slash == std::u16string::npos || lowerPath.compare(slash + 1, 4, u"wave") != 0) return std::u16string::npos;
    *rate = 0;
    for (size_t at = slash + 1; at < lowerPath.size(); ++at)
        if (lowerPath[at] >= u'0' && lowerPath[at] <= u'9') *rate = *rate * 10 + (lowerPath[at] - u'0');
    return slash;
}

std::u16string Description(HDEVINFO set, SP_DEVINFO_DATA* device) {
    WCHAR text[256] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_DEVICEDESC, NULL, reinterpret_cast<PBYTE>(text),
                                           sizeof text - sizeof(WCHAR), NULL))
        return u"Audio device";
    return text;
}

LPWSTR TaskMemText(const std::u16string& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy) memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

class PropertyStore : public ComObject<IPropertyStore> {
public:
    explicit PropertyStore(const AudioEndpoint& endpoint) : endpoint_(endpoint) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        if (index > 1) return E_INVALIDARG;
        *key = index == 0 ? PKEY_Device_FriendlyName : kEndpointInstanceKey;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        PropVariantInit(value);
        const std::u16string* text = nullptr;
        std::u16string instance = EndpointInstanceProperty(endpoint_);
        if (IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) text = &endpoint_.friendlyName;
        if (IsEqualPropertyKey(key, kEndpointInstanceKey)) text = &instance;
        if (!text) return S_OK;  // an unknown key reads as VT_EMPTY
        value->pwszVal = TaskMemText(*text);
        if (!value->pwszVal) return E_OUTOFMEMORY;
        value->vt = VT_LPWSTR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_ACCESSDENIED; }

protected:
    const IID& OwnIid() const override { return IID_IPropertyStore; }

private:
    AudioEndpoint endpoint_;
};

class Endpoint : public ComObject<IMMDevice> {
public:
    explicit Endpoint(const AudioEndpoint& endpoint) : endpoint_(endpoint) {}
    HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void** object) override {
        if (object) *object = NULL;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        if (!store) return E_POINTER;
        *store = NULL;
        if (access != STGM_READ) return E_ACCESSDENIED;
        *store = new PropertyStore(endpoint_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = TaskMemText(endpoint_.id);
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        *state = endpoint_.state;
        return S_OK;
    }

protected:
    const IID& OwnIid() const override { return IID_IMMDevice; }

private:
    AudioEndpoint endpoint_;
};

class Collection : public ComObject<IMMDeviceCollection> {
public:
    explicit Collection(std::vector<AudioEndpoint> endpoints) : endpoints_(std::move(endpoints)) {}
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(endpoints_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = NULL;
        if (index >= endpoints_.size()) return E_INVALIDARG;
        *device = new Endpoint(endpoints_[index]);
        return S_OK;
    }

protected:
    const IID& OwnIid() const override { return IID_IMMDeviceCollection; }

private:
    std::vector<AudioEndpoint> endpoints_;
};

class Enumerator : public ComObject<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = NULL;
        if ((flow != eRender && flow != eCapture && flow != eAll) || (stateMask & ~DEVICE_STATEMASK_ALL) != 0)
            return E_INVALIDARG;
        std::vector<AudioEndpoint> chosen;
        for (int direction = 0; direction < 2; ++direction) {
            bool capture = direction == 1;
            if (flow != eAll && capture != (flow == eCapture)) continue;
            for (AudioEndpoint& endpoint : AudioEndpoints(capture))
                if (endpoint.state & stateMask) chosen.push_back(std::move(endpoint));
        }
        *devices = new Collection(std::move(chosen));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = NULL;
        for (const AudioEndpoint& endpoint : AudioEndpoints(flow == eCapture)) {
            if (endpoint.state != DEVICE_STATE_ACTIVE) continue;
            *device = new Endpoint(endpoint);
            return S_OK;
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!device || !id) return E_POINTER;
        *device = NULL;
        AudioEndpoint endpoint;
        if (!FindAudioEndpoint(id, &endpoint)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *device = new Endpoint(endpoint);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

protected:
    const IID& OwnIid() const override { return IID_IMMDeviceEnumerator; }
};

}  // namespace

std::vector<AudioEndpoint> AudioEndpoints(bool capture) {
    std::vector<AudioEndpoint> endpoints;
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, NULL, NULL, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return endpoints;
    std::vector<BYTE> detailBytes(4096);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detailBytes.data());
    SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, NULL, &KSCATEGORY_AUDIO, index, &data); ++index) {
        SP_DEVINFO_DATA device = {sizeof device, {}, 0, 0};
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, static_cast<DWORD>(detailBytes.size()), NULL,
                                              &device))
            continue;
        AudioEndpoint endpoint;
        endpoint.filterPath = detail->DevicePath;
        if (WaveReference(Lower(endpoint.filterPath), &endpoint.filterRate) == std::u16string::npos) continue;
        WCHAR instanceId[512];
        if (!SetupDiGetDeviceInstanceIdW(set, &device, instanceId, 512, NULL)) continue;
        endpoint.instanceId = instanceId;
        endpoint.capture = capture;
        endpoint.state = (data.Flags & SPINT_ACTIVE) ? DEVICE_STATE_ACTIVE : DEVICE_STATE_NOTPRESENT;
        endpoint.friendlyName = (capture ? u"Line In (" : u"Speakers (") + Description(set, &device) + u")";
        endpoint.id = (capture ? u"{0.0.1.00000000}." : u"{0.0.0.00000000}.") + Lower(endpoint.filterPath);
        endpoints.push_back(std::move(endpoint));
    }
    SetupDiDestroyDeviceInfoList(set);
    return endpoints;
}

bool FindAudioEndpoint(LPCWSTR id, AudioEndpoint* found) {
    for (int direction = 0; direction < 2; ++direction)
        for (AudioEndpoint& endpoint : AudioEndpoints(direction == 1))
            if (endpoint.id == id) {
                *found = std::move(endpoint);
                return true;
            }
    return false;
}

std::u16string EndpointInstanceProperty(const AudioEndpoint& endpoint) { return u"{1}." + endpoint.instanceId; }

HRESULT NewDeviceEnumerator(REFIID interfaceId, LPVOID* object) {
    auto* enumerator = new Enumerator;
    HRESULT hr = enumerator->QueryInterface(interfaceId, object);
    enumerator->Release();
    return hr;
}

}  // namespace qtr5um

HRESULT WINAPI PropVariantClear(PROPVARIANT* value) {
    if (!value) return E_POINTER;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    if (value->vt == VT_BLOB) CoTaskMemFree(value->blob.pBlobData);
    PropVariantInit(value);
    return S_OK;
}
