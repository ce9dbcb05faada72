// The shared-mode formats of a unit's Windows endpoints on the machine's
// multimedia device API, after the unit's filter was replaced by a rate
// change, and the retrying rate change with its handling of mouse input.
#include <windows.h>

#include <asiocontrol.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deviceenumeration.h"
#include "devicerequests.h"
#include "endpointformats.h"
#include "unithost.h"

namespace {

// Reads and sets the shared-mode format of a unit's render and capture endpoints, with the rate
// changes around it. The fixture starts a machine with a unit, lists it and initialises COM;
// ChangeRate then has the driver replace the unit's filter, after which old and new endpoints
// exist side by side. The tests check that the format calls reach the endpoint in use, and that a
// rate change by retries spares input other than the mouse's. The last test does without the
// fixture because it needs a thread where COM is not yet initialised.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

// A text stays empty when the endpoint has no such property or holds it in another type.
struct EndpointSeen {
    DWORD state;
    std::u16string instance;
    std::u16string name;
};

// Needs COM on the calling thread, which SetUp provides. A failure to create the enumerator or to
// list the endpoints gives an empty result, so callers check the size first.
std::vector<EndpointSeen> Endpoints(EDataFlow flow) {
    std::vector<EndpointSeen> seen;
    IMMDeviceEnumerator* enumerator = NULL;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, NULL, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))))
        return seen;
    IMMDeviceCollection* endpoints = NULL;
    UINT count = 0;
    // The mask takes in endpoints that are no longer present; with active ones alone, the endpoint
    // of a replaced filter would not show up.
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, &endpoints)) &&
        SUCCEEDED(endpoints->GetCount(&count))) {
        for (UINT index = 0; index < count; ++index) {
            IMMDevice* endpoint = NULL;
            IPropertyStore* store = NULL;
            // Zeroed, so the state is 0 if GetState fails.
            EndpointSeen one = {};
            if (FAILED(endpoints->Item(index, &endpoint))) continue;
            endpoint->GetState(&one.state);
            if (SUCCEEDED(endpoint->OpenPropertyStore(STGM_READ, &store))) {
                PROPVARIANT value;
                PropVariantInit(&value);
                if (SUCCEEDED(store->GetValue(PKEY_Endpoint_DeviceInstance, &value)) && value.vt == VT_LPWSTR)
                    one.instance = value.pwszVal;
                // Frees the string, which has been copied by now, and empties the variant so that
                // the next GetValue can use it again.
                PropVariantClear(&value);
                if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
                    one.name = value.pwszVal;
                PropVariantClear(&value);
                store->Release();
            }
            endpoint->Release();
            seen.push_back(one);
        }
        endpoints->Release();
    }
    enumerator->Release();
    return seen;
}

class EndpointFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.Started());
        ASSERT_TRUE(list.makeActiveDeviceList());
        unit = list.GetItem(0);
        ASSERT_NE(unit, nullptr);
        // S_OK and not just success: S_FALSE would mean that COM was already initialised on this
        // thread, perhaps left over from an earlier test.
        ASSERT_EQ(CoInitialize(NULL), S_OK);
    }
    // Balances the CoInitialize of SetUp. The last test expects a thread with no initialisation
    // left open.
    void TearDown() override { CoUninitialize(); }

    // The rate change replaces the unit's filter by one of the new rate.
    void ChangeRate(ULONG rate) {
        // Sends the rate to the driver directly, past the endpoint functions under test. An ASSERT
        // in here leaves this function, not the test that called it.
        HANDLE device = CreateFileW(unit->GetDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_SET_SAMPLE_RATE, &rate, sizeof rate, NULL, 0, &bytes, NULL));
        CloseHandle(device);
    }

    qtr5test::UnitHost machine;
    CDevInfo list;
    DevInfoItem* unit = nullptr;
};

TEST_F(EndpointFormatTest, TheActiveEndpointOfAReplacedFilterIsReadAndSet) {
    ChangeRate(96000);
    for (EDataFlow flow : {eRender, eCapture}) {
        std::vector<EndpointSeen> seen = Endpoints(flow);
        // One rate change leaves two endpoints for each direction: the old filter's, not present,
        // and then the new one's, active.
        ASSERT_EQ(seen.size(), 2u) << "the old filter's endpoint stays behind";
        EXPECT_EQ(seen[0].state, static_cast<DWORD>(DEVICE_STATE_NOTPRESENT));
        EXPECT_EQ(seen[1].state, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
        for (const EndpointSeen& endpoint : seen) {
            // Both endpoints carry the unit's instance ID, so the ID alone cannot tell which is in
            // use; the state has to decide.
            EXPECT_NE(endpoint.instance.find(unit->GetInstanceId()), std::u16string::npos);
            EXPECT_FALSE(endpoint.name.empty());
        }
    }
    for (BOOL capture : {TRUE, FALSE}) {
        USHORT channels = 0, bits = 0;
        ULONG rate = 0;
        ASSERT_EQ(unit->GetMMDeviceFormat(capture, &channels, &bits, &rate), S_OK) << capture;
        EXPECT_EQ(rate, 96000u) << "the endpoint of the filter in use";
        // Sets a complete format and reads it back, so the values checked next come from the
        // endpoint and not from this call.
        ASSERT_EQ(unit->SetMMDeviceFormat(capture, 2, 16, 96000), S_OK) << capture;
        ASSERT_EQ(unit->GetMMDeviceFormat(capture, &channels, &bits, &rate), S_OK);
        EXPECT_EQ(channels, 2);
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(rate, 96000u);
    }
}

TEST_F(EndpointFormatTest, AUnitIsFoundByItsInstanceIdInAnyCaseAndAnotherIsNot) {
    // A copy, so the fixture's item keeps its real ID while the copy's is changed to lower case in
    // place.
    DevInfoItem lower = *unit;
    for (WCHAR* c = lower.instanceId; *c; ++c) *c = static_cast<WCHAR>(*c >= u'A' && *c <= u'Z' ? *c + 32 : *c);
    USHORT channels = 0, bits = 0;
    ULONG rate = 0;
    EXPECT_EQ(lower.GetMMDeviceFormat(FALSE, &channels, &bits, &rate), S_OK);
    DevInfoItem other = *unit;
    // Everything except the ID stays that of a real unit, so the ID alone must cause the failure.
    wcscpy_s(other.instanceId, DEVINFO_INSTANCE_ID_CHARS, u"USB\\VID_3A51&PID_0105&MI_00\\OTHER");
    EXPECT_EQ(other.GetMMDeviceFormat(FALSE, &channels, &bits, &rate), kNotFound);
    EXPECT_EQ(other.SetMMDeviceFormat(FALSE, 2, 16, 48000), kNotFound);
}

TEST_F(EndpointFormatTest, ARateChangeKeepsTheBitsAndChannelsWhereTheFilterOffersThem) {
    ChangeRate(96000);
    // Sets 24 bits first, so that the later check shows them kept by the rate change and not
    // replaced by the 16 bits used elsewhere.
    ASSERT_EQ(unit->SetMMDeviceFormat(FALSE, 2, 24, 96000), S_OK);
    ASSERT_EQ(unit->SetMMDeviceRateOnce(FALSE, 96000), S_OK);
    USHORT channels = 0, bits = 0;
    ULONG rate = 0;
    ASSERT_EQ(unit->GetMMDeviceFormat(FALSE, &channels, &bits, &rate), S_OK);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(rate, 96000u);
    // No row offers this rate: nothing is sent.
    EXPECT_EQ(unit->SetMMDeviceRateOnce(FALSE, 22050), E_INVALIDARG);
    // The filter runs at its own rate only.
    EXPECT_EQ(unit->SetMMDeviceRateOnce(FALSE, 48000), static_cast<HRESULT>(0x88890008));
    // Neither refused rate may have changed anything: the endpoint still reports 96000.
    ASSERT_EQ(unit->GetMMDeviceFormat(FALSE, &channels, &bits, &rate), S_OK);
    EXPECT_EQ(rate, 96000u);
    // Takes no direction, unlike SetMMDeviceRateOnce, and succeeds at the rate the filter already
    // runs at.
    EXPECT_EQ(unit->SetMMDeviceRate(96000), S_OK);
}

TEST_F(EndpointFormatTest, TheRetryingChangeDiscardsOnlyMouseInputBetweenAttempts) {
    const DWORD thread = GetCurrentThreadId();
    MSG message;
    PeekMessageW(&message, NULL, 0, 0, 0);  // the thread's queue
    // Holds both ends of the mouse range, to show that they are included, mixed with two messages
    // outside it. Posting needs the queue that the PeekMessageW call above creates.
    const std::vector<UINT> posted = {WM_MOUSEFIRST, 0x0100 /* a key */, 0x0201, 0x0400 /* the program's own */,
                                      WM_MOUSELAST};
    for (UINT message : posted) ASSERT_TRUE(PostThreadMessageW(thread, message, 0, 0));
    DevInfoItem other = *unit;
    wcscpy_s(other.instanceId, DEVINFO_INSTANCE_ID_CHARS, u"USB\\VID_3A51&PID_0105&MI_00\\OTHER");
    // No endpoint has this ID, so each attempt fails with an error that is retried, and the mouse
    // input is discarded in between.
    EXPECT_EQ(other.SetMMDeviceRateRetry(FALSE, 48000), kNotFound) << "the last attempt's answer";
    std::vector<UINT> left;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) left.push_back(message.message);
    // The other two messages are still there and in the order they were posted.
    EXPECT_EQ(left, (std::vector<UINT>{0x0100, 0x0400}));

    // A failure not worth retrying is answered at once, input untouched.
    ASSERT_TRUE(PostThreadMessageW(thread, WM_MOUSEFIRST, 0, 0));
    // An item never filled from a unit. Its failure ends the call at the first attempt, so the
    // mouse message posted above must still be in the queue.
    DevInfoItem gone;
    EXPECT_EQ(gone.SetMMDeviceRateRetry(FALSE, 48000), E_FAIL);
    EXPECT_TRUE(PeekMessageW(&message, NULL, WM_MOUSEFIRST, WM_MOUSEFIRST, PM_REMOVE));
    // 48000 is accepted here because this test has not called ChangeRate; after a change to 96000
    // the same rate is refused.
    EXPECT_EQ(unit->SetMMDeviceRateRetry(TRUE, 48000), S_OK);
}

// Uses no fixture because its SetUp would initialise COM beforehand.
TEST(EndpointFormatCom, AThreadWithoutComGetsItInitialisedOnce) {
    qtr5test::UnitHost machine;
    ASSERT_TRUE(machine.Started());
    CDevInfo list;
    ASSERT_TRUE(list.makeActiveDeviceList());
    ASSERT_NE(list.GetItem(0), nullptr);
    ASSERT_EQ(qtr5um::GetComThreadState().initCount, 0);
    USHORT channels = 0, bits = 0;
    ULONG rate = 0;
    EXPECT_EQ(list.GetItem(0)->GetMMDeviceFormat(TRUE, &channels, &bits, &rate), S_OK);
    // The first format call initialises COM and leaves it so after returning. The second finds it
    // ready, and the count stays at 1.
    EXPECT_EQ(qtr5um::GetComThreadState().initCount, 1);
    EXPECT_EQ(list.GetItem(0)->GetMMDeviceFormat(TRUE, &channels, &bits, &rate), S_OK);
    EXPECT_EQ(qtr5um::GetComThreadState().initCount, 1);
    // Balances the one initialisation that the format call left on this thread.
    CoUninitialize();
}

}  // namespace
