// The tests' ASIO driver: one object per load, built on the COM base
// classes, streaming from a thread of its own at the wall clock's pace.
#include "testasiodriver.h"

#include <asiointerface.h>
#include <combaseclasses.h>
#include <mmsystem.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

namespace {

using namespace testasio;

const double kRates[] = {44100.0, 48000.0, 96000.0};
const char* const kInputNames[kInputs] = {"Loop In 1", "Loop In 2", "Ramp In 1", "Ramp In 2"};
const char* const kOutputNames[kOutputs] = {"Out 1", "Out 2"};

enum class State { Loaded, Initialized, Prepared, Running };

class TestAsioDriver : public IASIO, public CUnknown {
public:
    explicit TestAsioDriver(LPUNKNOWN outer) : CUnknown(u"TestAsioDriver", outer) {}
    ~TestAsioDriver() override {
        stop();
        disposeBuffers();
    }

    DECLARE_IUNKNOWN

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv && IsEqualGUID(riid, CLSID_Qtr5TestAsio)) return GetInterface(static_cast<IASIO*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    ASIOBool init(void*) override {
        if (state == State::Loaded) state = State::Initialized;
        return ASIOTrue;
    }
    void getDriverName(char* name) override { snprintf(name, ASIO_DRIVER_NAME_SIZE, "QTR5 Test ASIO"); }
    LONG getDriverVersion() override { return 1; }
    void getErrorMessage(char* text) override { snprintf(text, ASIO_ERROR_MESSAGE_SIZE, "%s", error); }

    ASIOError start() override {
        if (state != State::Prepared) return ASE_InvalidMode;
        stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (!stopEvent) return ASE_HWMalfunction;
        position = 0;
        state = State::Running;
        thread = CreateThread(NULL, 0, StreamThread, this, 0, NULL);
        if (!thread) {
            state = State::Prepared;
            CloseHandle(stopEvent);
            stopEvent = NULL;
            return ASE_HWMalfunction;
        }
        return ASE_OK;
    }
    ASIOError stop() override {
        if (state != State::Running) return ASE_OK;
        SetEvent(stopEvent);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(stopEvent);
        thread = stopEvent = NULL;
        state = State::Prepared;
        return ASE_OK;
    }

    ASIOError getChannels(LONG* inputs, LONG* outputs) override {
        if (!inputs || !outputs) return ASE_InvalidParameter;
        *inputs = Fault("huge-channels") ? 1 << 30 : kInputs;
        *outputs = Fault("huge-channels") ? 1 << 30 : kOutputs;
        return ASE_OK;
    }
    ASIOError getLatencies(LONG* input, LONG* output) override {
        if (!input || !output) return ASE_InvalidParameter;
        *input = *output = bufferFrames ? bufferFrames : kPreferredBuffer;
        return ASE_OK;
    }
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferred, LONG* granularity) override {
        if (!minSize || !maxSize || !preferred || !granularity) return ASE_InvalidParameter;
        *minSize = kMinBuffer;
        *maxSize = kMaxBuffer;
        *preferred = kPreferredBuffer;
        *granularity = -1;  // powers of two
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override {
        for (double known : kRates)
            if (rate == known) return ASE_OK;
        return ASE_NoClock;
    }
    ASIOError getSampleRate(ASIOSampleRate* rate) override {
        if (!rate) return ASE_InvalidParameter;
        *rate = sampleRate;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate rate) override {
        if (canSampleRate(rate) != ASE_OK) return ASE_NoClock;
        if (rate != sampleRate && state == State::Running) return ASE_InvalidMode;
        sampleRate = rate;
        return ASE_OK;
    }
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* count) override {
        if (!clocks || !count || *count < 1) return ASE_InvalidParameter;
        clocks[0] = ASIOClockSource{0, -1, -1, ASIOTrue, "Internal"};
        *count = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(LONG reference) override { return reference == 0 ? ASE_OK : ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples* samples, ASIOTimeStamp* stamp) override {
        if (!samples || !stamp) return ASE_InvalidParameter;
        if (state != State::Running) return ASE_SPNotAdvancing;
        unsigned long long at = switchPosition.load();
        unsigned long long ns = switchTimeNs.load();
        *samples = ASIOSamples{static_cast<ULONG>(at >> 32), static_cast<ULONG>(at)};
        *stamp = ASIOTimeStamp{static_cast<ULONG>(ns >> 32), static_cast<ULONG>(ns)};
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override {
        if (!info) return ASE_InvalidParameter;
        LONG count = info->isInput ? kInputs : kOutputs;
        if (info->channel < 0 || info->channel >= count) return ASE_InvalidParameter;
        info->isActive = Buffer(info->isInput, info->channel) ? ASIOTrue : ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt32LSB;
        snprintf(info->name, ASIO_CHANNEL_NAME_SIZE, "%s",
                 info->isInput ? kInputNames[info->channel] : kOutputNames[info->channel]);
        return ASE_OK;
    }

    ASIOError createBuffers(ASIOBufferInfo* infos, LONG count, LONG size, ASIOCallbacks* hostCallbacks) override {
        if (state == State::Prepared || state == State::Running) return ASE_InvalidMode;
        if (!infos || !hostCallbacks || count < 1 || count > kInputs + kOutputs) return ASE_InvalidParameter;
        if (size < kMinBuffer || size > kMaxBuffer || (size & (size - 1)) != 0) return ASE_InvalidParameter;
        for (LONG i = 0; i < count; ++i) {
            LONG limit = infos[i].isInput ? kInputs : kOutputs;
            if (infos[i].channelNum < 0 || infos[i].channelNum >= limit) return ASE_InvalidParameter;
            for (LONG j = 0; j < i; ++j)
                if (infos[j].isInput == infos[i].isInput && infos[j].channelNum == infos[i].channelNum)
                    return ASE_InvalidParameter;
        }
        bufferFrames = size;
        for (LONG i = 0; i < count; ++i) {
            std::vector<LONG>& halves = Storage(infos[i].isInput, infos[i].channelNum);
            halves.assign(2 * static_cast<size_t>(size), 0);
            bool withhold = Fault("null-buffers");
            infos[i].buffers[0] = withhold ? nullptr : halves.data();
            infos[i].buffers[1] = withhold ? nullptr : halves.data() + size;
        }
        loopDelay = 2 * size + kLoopbackExtraFrames;
        for (auto& line : history) line.assign(static_cast<size_t>(loopDelay + size), 0);
        callbacks = hostCallbacks;
        timeInfo = callbacks->asioMessage &&
                   callbacks->asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, NULL, NULL) == 1 &&
                   callbacks->asioMessage(kAsioSupportsTimeInfo, 0, NULL, NULL) == 1;
        resetAfterPeriods = Setting(kResetAfterVariable);
        slipAfterPeriods = Setting(kSlipAfterVariable);
        state = State::Prepared;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override {
        if (state == State::Running) return ASE_InvalidMode;
        if (state != State::Prepared) return ASE_InvalidMode;
        for (auto& halves : inputBuffers) halves.clear();
        for (auto& halves : outputBuffers) halves.clear();
        callbacks = NULL;
        bufferFrames = 0;
        state = State::Initialized;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_OK; }
    ASIOError future(LONG selector, void*) override {
        return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_InvalidParameter;
    }
    ASIOError outputReady() override {
        ++outputReadyCalls;
        return ASE_OK;
    }

private:
    static bool Fault(const char* name) {
        const char* fault = getenv(kFaultVariable);
        return fault && strcmp(fault, name) == 0;
    }
    static unsigned long long Setting(const char* name) {
        const char* value = getenv(name);
        return value ? strtoull(value, NULL, 10) : 0;
    }
    std::vector<LONG>& Storage(ASIOBool input, LONG channel) {
        return input ? inputBuffers[channel] : outputBuffers[channel];
    }
    LONG* Buffer(ASIOBool input, LONG channel) {
        std::vector<LONG>& halves = Storage(input, channel);
        return halves.empty() ? nullptr : halves.data();
    }

    static DWORD WINAPI StreamThread(LPVOID self) {
        static_cast<TestAsioDriver*>(self)->Stream();
        return 0;
    }

    // One period: fill the input half, let the host switch, keep what it
    // wrote for the loop, then wait for the period's end on the clock.
    void Stream() {
        DWORD startMs = timeGetTime();
        timeBeginPeriod(1);
        for (unsigned long long period = 0;; ++period) {
            LONG half = static_cast<LONG>(period & 1);
            FillInputs(half);
            switchPosition = position;
            switchTimeNs = static_cast<unsigned long long>(timeGetTime()) * 1000000ull;
            Switch(half);
            KeepOutputs(half);
            position += static_cast<unsigned long long>(bufferFrames);
            if (slipAfterPeriods && period + 1 == slipAfterPeriods) ++loopDelay;
            if (resetAfterPeriods && period + 1 == resetAfterPeriods && callbacks->asioMessage)
                callbacks->asioMessage(kAsioResetRequest, 0, NULL, NULL);
            double dueMs = static_cast<double>(position) * 1000.0 / sampleRate;
            DWORD spent = timeGetTime() - startMs;
            DWORD wait = dueMs > spent ? static_cast<DWORD>(dueMs - spent) : 0;
            if (WaitForSingleObject(stopEvent, wait) == WAIT_OBJECT_0) break;
        }
        timeEndPeriod(1);
    }

    void FillInputs(LONG half) {
        for (LONG channel = 0; channel < kInputs; ++channel) {
            LONG* buffer = Buffer(ASIOTrue, channel);
            if (!buffer) continue;
            buffer += half * bufferFrames;
            for (LONG frame = 0; frame < bufferFrames; ++frame) {
                unsigned long long at = position + static_cast<unsigned long long>(frame);
                if (channel < kOutputs) {
                    long long source = static_cast<long long>(at) - loopDelay;
                    buffer[frame] =
                        source < 0 ? 0 : history[channel][static_cast<size_t>(source) % history[channel].size()];
                } else {
                    ULONG ramp = static_cast<ULONG>(at) * static_cast<ULONG>(kRampStep);
                    buffer[frame] = static_cast<LONG>(channel == kOutputs ? ramp : 0u - ramp);
                }
            }
        }
    }

    void KeepOutputs(LONG half) {
        for (LONG channel = 0; channel < kOutputs; ++channel) {
            LONG* buffer = Buffer(ASIOFalse, channel);
            std::vector<LONG>& line = history[channel];
            for (LONG frame = 0; frame < bufferFrames; ++frame) {
                size_t at = static_cast<size_t>(position + static_cast<unsigned long long>(frame)) % line.size();
                line[at] = buffer ? buffer[half * bufferFrames + frame] : 0;
            }
        }
    }

    void Switch(LONG half) {
        if (!timeInfo || !callbacks->bufferSwitchTimeInfo) {
            callbacks->bufferSwitch(half, ASIOFalse);
            return;
        }
        ASIOTime time = {};
        time.timeInfo.speed = 1.0;
        time.timeInfo.samplePosition = ASIOSamples{static_cast<ULONG>(position >> 32), static_cast<ULONG>(position)};
        unsigned long long ns = switchTimeNs.load();
        time.timeInfo.systemTime = ASIOTimeStamp{static_cast<ULONG>(ns >> 32), static_cast<ULONG>(ns)};
        time.timeInfo.sampleRate = sampleRate;
        time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        callbacks->bufferSwitchTimeInfo(&time, half, ASIOFalse);
    }

    State state = State::Loaded;
    const char* error = "";
    double sampleRate = 48000.0;
    LONG bufferFrames = 0;
    LONG loopDelay = 0;
    std::vector<LONG> inputBuffers[kInputs];
    std::vector<LONG> outputBuffers[kOutputs];
    std::vector<LONG> history[kOutputs];  // what the host wrote, by frame position modulo the size
    ASIOCallbacks* callbacks = NULL;
    bool timeInfo = false;
    unsigned long long resetAfterPeriods = 0;
    unsigned long long slipAfterPeriods = 0;
    HANDLE thread = NULL;
    HANDLE stopEvent = NULL;
    unsigned long long position = 0;
    std::atomic<unsigned long long> switchPosition{0};
    std::atomic<unsigned long long> switchTimeNs{0};
    std::atomic<unsigned> outputReadyCalls{0};
};

CUnknown* CreateTestAsioDriver(_In_opt_ LPUNKNOWN outer, _Out_ HRESULT* result) {
    *result = S_OK;
    auto* driver = new (std::nothrow) TestAsioDriver(outer);
    if (!driver) *result = E_OUTOFMEMORY;
    return driver;
}

// A REG_SZ value, its NUL stored.
bool SetString(HKEY root, const char16_t* path, const char16_t* name, const char16_t* text) {
    HKEY key;
    if (RegCreateKeyW(root, path, &key) != ERROR_SUCCESS) return false;
    LSTATUS status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                    static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

}  // namespace

CFactoryTemplate g_Templates[] = {{u"TestAsioDriver", &CLSID_Qtr5TestAsio, CreateTestAsioDriver, NULL}};
int g_cTemplates = 1;

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    HMODULE module = GetModuleHandleW(kModuleName);
    WCHAR path[MAX_PATH];
    if (!module || GetModuleFileNameW(module, path, MAX_PATH) == 0) return E_FAIL;
    CharLowerW(path);
    WCHAR clsid[40];
    StringFromGUID2(CLSID_Qtr5TestAsio, clsid, 40);
    WCHAR classKey[64] = u"CLSID\\";
    wcscat_s(classKey, 64, clsid);
    WCHAR serverKey[96];
    wcscpy_s(serverKey, 96, classKey);
    wcscat_s(serverKey, 96, u"\\InprocServer32");
    WCHAR asioKey[96] = u"SOFTWARE\\ASIO\\";
    wcscat_s(asioKey, 96, kDriverName);
    bool done = SetString(HKEY_CLASSES_ROOT, classKey, NULL, kDriverName) &&
                SetString(HKEY_CLASSES_ROOT, serverKey, NULL, path) &&
                SetString(HKEY_CLASSES_ROOT, serverKey, u"ThreadingModel", u"Apartment") &&
                SetString(HKEY_LOCAL_MACHINE, asioKey, u"CLSID", clsid) &&
                SetString(HKEY_LOCAL_MACHINE, asioKey, u"Description", kDriverName);
    return done ? S_OK : E_FAIL;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    WCHAR clsid[40];
    StringFromGUID2(CLSID_Qtr5TestAsio, clsid, 40);
    WCHAR classKey[64] = u"CLSID\\";
    wcscat_s(classKey, 64, clsid);
    WCHAR asioKey[96] = u"SOFTWARE\\ASIO\\";
    wcscat_s(asioKey, 96, kDriverName);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, asioKey);
    return S_OK;
}
