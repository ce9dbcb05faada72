/*
 * Registers the driver module in-process, creates the driver through COM and prepares buffers for
 * all its channels, leaving start to the caller. The two counters cover only the thread that calls
 * them, so take differences on one thread.
 */
#include "asiobenchdriver.h"

#include <asioclsid.h>
#include <objbase.h>
#include <settingsstore.h>

#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

namespace asiobench {

IASIO* StartDriver(ULONG frames, ASIOCallbacks* callbacks, size_t* bytes) {
    HMODULE module = LoadLibraryW(std::u16string(u"" QTR5_ASIO_DRIVER_MODULE).c_str());
    auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    SettingsStore store;
    store.CreateDefaultSettings();
    store.WriteSetting(SETTING_ID_BUFFER_SIZE, &frames, sizeof frames);
    IASIO* asio = nullptr;
    // The caller must have initialized COM on this thread already.
    if (registerServer == nullptr || registerServer() != S_OK ||
        FAILED(CoCreateInstance(CLSID_QelAsioDriver, NULL, CLSCTX_INPROC_SERVER, CLSID_QelAsioDriver, (void**)&asio)))
        return nullptr;
    LONG inputs = 0, outputs = 0;
    // A refused init leaves both counts at 0, so the empty list below leads to the release path.
    if (asio->init(nullptr)) asio->getChannels(&inputs, &outputs);
    std::vector<ASIOBufferInfo> infos;
    for (LONG c = 0; c < inputs; c++) infos.push_back({ASIOTrue, c, {}});
    for (LONG c = 0; c < outputs; c++) infos.push_back({ASIOFalse, c, {}});
    if (infos.empty() || asio->createBuffers(infos.data(), (LONG)infos.size(), (LONG)frames, callbacks) != ASE_OK) {
        asio->Release();
        return nullptr;
    }
    *bytes = infos.size() * frames * sizeof(LONG);
    // The caller owns this reference and ends with disposeBuffers, then Release.
    return asio;
}

double ThreadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

long ThreadSleeps() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    // Counts voluntary switches only; being preempted does not add to it.
    return usage.ru_nvcsw;
}

}  // namespace asiobench
