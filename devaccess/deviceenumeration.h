// The connected units of the supported device that user-mode code may use:
// a list sorted by serial-number text with one selected unit, each unit with
// the private path through which its requests are made.
//
// DevInfoItem's members span three files: deviceenumeration.cpp (the item
// itself), devicerequests.cpp (requests on its private path, the service pipe,
// format ranges) and endpointformats.cpp (its Windows endpoints' formats).
#pragma once

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>
#include <setupapi.h>

#include <vector>

#define DEVINFO_DESCRIPTION_CHARS 128
#define DEVINFO_PATH_CHARS 260
#define DEVINFO_INSTANCE_ID_CHARS 260
#define DEVINFO_SERIAL_BYTES 512

// Bus speed classes of DevInfoItem::kind.
#define DEVINFO_KIND_SUPER_SPEED 3
#define DEVINFO_KIND_HIGH_SPEED 2
#define DEVINFO_KIND_OTHER_SPEED 1

// The hardware IDs of the supported device's audio function; NULL ends the list.
extern const LPCWSTR TargetHardwareIds[];

// One usable unit: a plain value, copied into the list.
class DevInfoItem {
public:
    DevInfoItem();
    ~DevInfoItem();

    // By serial-number text without regard to case, then by instance ID, so
    // that equal serials keep one order between enumerations.
    bool operator<(const DevInfoItem& other) const;

    // Copies the strings (bounded, truncating the description), then reads
    // the bus speed and the serial number; TRUE when both requests succeeded.
    BOOL Initialize(_In_z_ LPCWSTR path, _In_z_ LPCWSTR description, _In_z_ LPCWSTR instanceId);

    ULONG GetKind() const;
    LPCWSTR GetDevicePath() const;
    LPCWSTR GetInstanceId() const;
    // The serial text; NUL-terminated within the field.
    LPCWSTR GetSerialText() const;
    ULONG IsActive() const;
    VOID SetActive(_In_ ULONG value);

    // Requests on the private path (devicerequests.cpp). The rate request's
    // output is 8 bytes, the first ULONG the rate in Hz.
    BOOL GetSampleRate(_Out_writes_bytes_(8) PVOID output) const;
    BOOL GetUsbSpeed(_Out_opt_ ULONG* speed) const;
    // At most length bytes of serial text, NUL-terminated when it fits.
    BOOL GetSerialNumber(_Out_writes_bytes_opt_(length) PVOID buffer, _In_ ULONG length) const;
    BOOL RequestSampleRateChange(_In_ ULONG sampleRate) const;
    // Channels, bits and rates of this unit's rows that contain the rate.
    BOOL GetFormatRangeLimits(_In_ BOOL capture, _In_ ULONG sampleRate, _Out_opt_ KSDATARANGE_AUDIO* limits) const;

    // The shared-mode formats of this unit's Windows endpoints
    // (endpointformats.cpp); capture TRUE for the capture endpoint.
    HRESULT GetMMDeviceFormat(_In_ BOOL capture, _Out_ USHORT* channels, _Out_ USHORT* bits,
                              _Out_ ULONG* sampleRate) const;
    HRESULT SetMMDeviceFormat(_In_ BOOL capture, _In_ USHORT channels, _In_ USHORT bits, _In_ ULONG sampleRate) const;
    HRESULT GetEndpointFormat(_In_z_ LPCWSTR endpointId, _Out_ USHORT* channels, _Out_ USHORT* bits,
                              _Out_ ULONG* sampleRate) const;
    HRESULT SetEndpointFormat(_In_z_ LPCWSTR endpointId, _In_ USHORT channels, _In_ USHORT bits,
                              _In_ ULONG sampleRate) const;
    HRESULT SetMMDeviceRateOnce(_In_ BOOL capture, _In_ ULONG sampleRate) const;
    HRESULT SetMMDeviceRateRetry(_In_ BOOL capture, _In_ ULONG sampleRate) const;
    // Capture, then playback; stops at the first failure.
    HRESULT SetMMDeviceRate(_In_ ULONG sampleRate) const;

    ULONG kind;
    WCHAR description[DEVINFO_DESCRIPTION_CHARS];
    ULONG active;
    WCHAR devicePath[DEVINFO_PATH_CHARS];
    WCHAR instanceId[DEVINFO_INSTANCE_ID_CHARS];
    BYTE serialNumber[DEVINFO_SERIAL_BYTES];
};

// The list of usable units and the selected one. Item pointers stay valid
// until the next rebuild; the owner calls from one thread at a time.
class CDevInfo {
public:
    CDevInfo();
    ~CDevInfo();
    CDevInfo(const CDevInfo&) = delete;
    CDevInfo& operator=(const CDevInfo&) = delete;

    // Rebuilds and sorts the list; always TRUE. No item is active afterwards:
    // the holder selects again.
    BOOL makeActiveDeviceList();
    BOOL EnumerateDevices();
    static BOOL IsTargetDevice(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device);
    // The caller frees *description with HeapFree(GetProcessHeap(), ...).
    static BOOL GetDeviceDescription(_In_ HDEVINFO set, _In_ PSP_DEVINFO_DATA device, _Outptr_ LPWSTR* description);

    // The selected item, NULL when none is selected and active.
    DevInfoItem* GetActiveItem();
    DevInfoItem* GetItem(_In_ const int& index);
    BOOL SelectByInstanceId(_In_opt_z_ LPCWSTR instanceId);
    BOOL SelectByIndex(_In_ const int& index);
    BOOL SelectFirstFilter();
    BOOL FindActiveIndex(_Out_ int* index) const;
    BOOL GetActiveInstanceId(_Out_writes_opt_(size) LPWSTR buffer, _In_ ULONG size) const;
    DevInfoItem* GetFirstActiveItem();
    BOOL SelectIfPresent(_In_opt_z_ LPCWSTR instanceId);
    BOOL FindByInstanceId(_In_opt_z_ LPCWSTR instanceId, _Out_ BOOL* found, _Out_ ULONG* isActive) const;
    BOOL HasItems() const;
    BOOL IsEmpty() const;

    // The rate change for every unit in list order, stopping at the first
    // refusal (devicerequests.cpp); FALSE for an empty list.
    BOOL RequestSampleRateChangeAll(_In_ ULONG sampleRate);

private:
    int activeIndex;
    std::vector<DevInfoItem> items;
};
