// The multimedia device API's built-in objects: the endpoint enumerator and
// the audio policy-configuration object, over the machine's WaveRT filters.
#pragma once

#include <windows.h>

#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <atomic>
#include <string>
#include <vector>

namespace qtr5um {

// CoCreateInstance of a built-in class: REGDB_E_CLASSNOTREG when the class
// is none of them.
HRESULT CreateBuiltInObject(REFCLSID classId, LPUNKNOWN outer, REFIID interfaceId, LPVOID* object);

// One endpoint: a direction of a WaveRT filter ("...\wave_<rate>"). Filters
// that went away leave their endpoints behind, not present.
struct AudioEndpoint {
    std::u16string id;
    std::u16string filterPath;
    std::u16string instanceId;
    std::u16string friendlyName;
    bool capture;
    DWORD state;
    ULONG filterRate;  // the rate in the filter's name
};

std::vector<AudioEndpoint> AudioEndpoints(bool capture);
// The endpoint of an ID, among all of both directions.
bool FindAudioEndpoint(LPCWSTR id, AudioEndpoint* endpoint);

// The reference counting and QueryInterface of the built-in objects.
template <typename Interface>
class ComObject : public Interface {
public:
    virtual ~ComObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, OwnIid())) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual const IID& OwnIid() const = 0;

private:
    std::atomic<ULONG> references_{1};
};

HRESULT NewDeviceEnumerator(REFIID interfaceId, LPVOID* object);
HRESULT NewPolicyConfig(REFIID interfaceId, LPVOID* object);

// What Windows stores for an endpoint's device: "{1}." and the instance ID.
std::u16string EndpointInstanceProperty(const AudioEndpoint& endpoint);

}  // namespace qtr5um
