// The driver object: creation and destruction, init and the configuration,
// the channel map and names, and the small informational methods.
#include "asiodriver.h"

#include <winioctl.h>

#include <asioclsid.h>
#include <asiocontrol.h>
#include <buffergranularity.h>
#include <devicerequests.h>

#include <new>

#include "asiotrace.h"
#include "channelnames.h"
#include "outputlatency.h"

namespace {

// The process's one driver object; the power window reaches it through this.
CQelAsioDriver* volatile liveDriver = NULL;

// One block is 4096 * 32 * 4 = 524288 bytes.
constexpr SIZE_T BlockBytes = ASIO_BLOCK_SAMPLES * sizeof(LONG);
// Each unit has two halves in two directions, four blocks in all. For three units that is 12
// blocks or 6291456 bytes, and the extra 4096 bytes hold one LONG counter for each unit.
constexpr SIZE_T BlockRegionBytes = BlockBytes * ASIO_MAX_UNITS * 2 * 2 + 4096;  // and a page of counters

// The per-unit items of the device list, in its order.
ULONG CountItems(_In_ CDevInfo* list) {
    // The count ends at the first index for which GetItem returns NULL. With three items it asks
    // for 0 to 3 and returns 3.
    ULONG count = 0;
    while (list->GetItem((int)count) != NULL) count++;
    return count;
}

}  // namespace

// Returns NULL when there is no driver and the placeholder value 1 while CreateInstance is still
// constructing one, so the result may be dereferenced only once creation has finished.
CQelAsioDriver* CQelAsioDriver::Instance() { return liveDriver; }

// Creates the single driver object. The interlocked exchange claims liveDriver with the
// placeholder 1 before anything is constructed, so of two simultaneous callers one gets the object
// and the other gets E_OUTOFMEMORY.
CUnknown* CQelAsioDriver::CreateInstance(_In_opt_ LPUNKNOWN outer, _Out_ HRESULT* result) {
    *result = S_OK;
    if (InterlockedCompareExchangePointer((PVOID volatile*)&liveDriver, (PVOID)1, NULL) != NULL) {
        *result = E_OUTOFMEMORY;
        return NULL;
    }
    CQelAsioDriver* driver = new (std::nothrow) CQelAsioDriver(outer);
    // The constructor cannot return an error. A failed allocation of the block region shows up
    // here as a NULL first input block.
    if (driver == NULL || driver->inputBlocks[0][0] == NULL) {
        delete driver;
        // The destructor clears liveDriver too, but it does not run when new returned NULL.
        // Without this line the placeholder would block every later creation.
        liveDriver = NULL;
        *result = E_OUTOFMEMORY;
        return NULL;
    }
    liveDriver = driver;
    // IASIO is the first base and CUnknown the second, so the cast changes the address. A
    // reinterpreting cast would hand out the wrong one.
    return static_cast<CUnknown*>(driver);
}

CQelAsioDriver::CQelAsioDriver(_In_opt_ LPUNKNOWN outer)
    : CUnknown(TEXT("CQelAsioDriver"), outer),
      dsdCapable(FALSE),
      bufferSizeSetting(2048),
      sampleRate(0),
      numInputs(2),
      numOutputs(2),
      bitsPerSample(32),
      bytesPerSample(4),
      sampleType(ASIOSTInt32LSB),
      bufferFrames(32),
      inputActive(NULL),
      outputActive(NULL),
      inputActiveLength(0),
      outputActiveLength(0),
      currentHalf(0),
      state(ASIO_STATE_NONE),
      stateAtSuspend(ASIO_STATE_NONE),
      resetRequested(FALSE),
      formatChanged(FALSE),
      callbacks(NULL),
      timeInfoMode(FALSE),
      timeCodeRead(FALSE),
      samplePosition(0),
      switchTimeStamp{},
      asioTime{},
      stateMutex(NULL),
      monitorEvents{},
      monitorThread(NULL),
      streamThread(NULL),
      streamThreadId(0),
      stopRequested(0),
      pendingRate(0),
      powerThread(NULL),
      powerThreadId(0),
      powerWindow(NULL),
      powerWindowReady(NULL),
      counterThread(NULL),
      writeOverlapped{},
      counters{},
      unitStarted{},
      unitCount(0),
      activeInputs{},
      activeOutputs{},
      outputSent(FALSE),
      resumeTries(0),
      inputMap{},
      outputMap{},
      outputReadyMode(FALSE),
      busSpeed(0),
      unitSpeeds{} {
    ZeroMemory(&ioFormat, sizeof ioFormat);
    // DetermineSampleType reads this format, so it needs a valid value before the first init.
    ioFormat.FormatType = kASIOPCMFormat;
    ZeroMemory(selectedId, sizeof selectedId);
    ZeroMemory(errorText, sizeof errorText);
    InitializeCriticalSection(&callbackLock);
    InitializeCriticalSection(&rateLock);
    InitializeCriticalSection(&configLock);
    // CloseUnits takes INVALID_HANDLE_VALUE to mean "not open"; a zeroed handle would be passed to
    // CloseHandle.
    for (HANDLE& handle : unitHandles) handle = INVALID_HANDLE_VALUE;
    // Fresh pages are zero, so every output slot no channel writes is silent.
    auto* region = (LONG*)VirtualAlloc(NULL, BlockRegionBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    for (ULONG unit = 0; unit < ASIO_MAX_UNITS; unit++) {
        for (ULONG half = 0; half < 2; half++) {
            // Blocks are laid out by unit, then half, then direction, with input before output.
            // Unit 1, half 0 gives index (1 * 2 + 0) * 2 = 4, so its input is block 4 and its
            // output block 5.
            const SIZE_T index = (unit * 2 + half) * 2;
            inputBlocks[unit][half] = region == NULL ? NULL : region + index * ASIO_BLOCK_SAMPLES;
            outputBlocks[unit][half] = region == NULL ? NULL : region + (index + 1) * ASIO_BLOCK_SAMPLES;
        }
        // The counters lie directly behind the last block, one LONG for each unit, in the page
        // that BlockRegionBytes adds.
        counters[unit].counter = region == NULL ? NULL : region + ASIO_MAX_UNITS * 4 * ASIO_BLOCK_SAMPLES + unit;
    }
}

// Takes the life cycle down step by step: stop leads from running to prepared and disposeBuffers
// from prepared to initialized. The threads that use this object are ended before the locks,
// events and memory they might touch are released.
CQelAsioDriver::~CQelAsioDriver() {
    if (State() == ASIO_STATE_RUNNING) stop();
    if (State() == ASIO_STATE_PREPARED) disposeBuffers();
    if (monitorThread != NULL) {
        // Without the quit event the thread cannot be told to end, and an infinite wait for it
        // might never return.
        if (monitorEvents.quit != NULL) {
            SetEvent(monitorEvents.quit);
            WaitForSingleObject(monitorThread, INFINITE);
        }
        CloseHandle(monitorThread);
    }
    EndStreamingThread();
    ioFormat.FormatType = kASIOPCMFormat;
    CloseNamedEvents(&events);
    if (State() != ASIO_STATE_NONE) WriteStreamingSetting(FALSE);
    if (stateMutex != NULL) CloseHandle(stateMutex);
    CloseUnits();
    EndPowerWindow();
    if (powerWindowReady != NULL) CloseHandle(powerWindowReady);
    for (NotifyCounter& record : counters) {
        // A pending request still refers to the OVERLAPPED in this object and to a counter in the
        // block region, so it has to complete before either is freed. The exchange makes sure that
        // one party at most waits.
        if (InterlockedExchange(&record.pending, FALSE)) WaitForSingleObject(record.overlapped.hEvent, INFINITE);
        if (record.overlapped.hEvent != NULL) CloseHandle(record.overlapped.hEvent);
    }
    DeleteCriticalSection(&callbackLock);
    DeleteCriticalSection(&rateLock);
    DeleteCriticalSection(&configLock);
    // The first input block has index 0 and so is the base address of the whole region, which is
    // what VirtualFree needs with MEM_RELEASE and size 0. The output blocks and counters go with
    // it.
    if (inputBlocks[0][0] != NULL) VirtualFree(inputBlocks[0][0], 0, MEM_RELEASE);
    // Cleared last, so that CreateInstance cannot start a new object while this one is still
    // releasing its resources.
    liveDriver = NULL;
}

// ASIO hosts ask for the driver interface with the class ID in place of an interface ID, so that
// ID is answered with IASIO. Other IDs go to the base class.
STDMETHODIMP CQelAsioDriver::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == NULL) return E_POINTER;
    if (IsEqualGUID(riid, CLSID_QelAsioDriver)) return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// The text must fit in errorText with its terminator, 127 characters at most, because strcpy_s
// treats a longer one as an invalid parameter and does not truncate it.
VOID CQelAsioDriver::SetErrorText(_In_z_ const char* text) { strcpy_s(errorText, sizeof errorText, text); }

// Brings the driver from no state to initialized. The state is set only at the end, so after an
// early return the other methods still answer ASE_NotPresent and init may be called again.
ASIOBool CQelAsioDriver::init(void* sysHandle) {
    UNREFERENCED_PARAMETER(sysHandle);
    if (State() != ASIO_STATE_NONE) {
        SetErrorText("ASIO driver was initialized before this time.\n");
        return ASIOFalse;
    }
    for (NotifyCounter& record : counters) {
        // An event left by an earlier attempt is kept. It resets itself after one wait and starts
        // signaled; NotifyCounterThread resets it before each request.
        if (record.overlapped.hEvent == NULL) record.overlapped.hEvent = CreateEventW(NULL, FALSE, TRUE, NULL);
        if (record.overlapped.hEvent == NULL) return ASIOFalse;
    }
    // The power thread outlives a failed init, so a later attempt must not create a second one.
    if (powerThread == NULL) {
        powerWindowReady = CreateEventW(NULL, TRUE, FALSE, NULL);
        powerThread = CreateThread(NULL, 0, PowerWindowThread, this, 0, &powerThreadId);
        if (powerThread == NULL) return ASIOFalse;
        // The window exists (or failed) before any suspend can be missed.
        if (powerWindowReady != NULL) WaitForSingleObject(powerWindowReady, INFINITE);
    }
    pendingRate = 0;
    unitCount = 0;
    // This fills the device list and unitCount, which OpenUnits works from, so the order of the
    // two calls matters.
    LoadConfiguration();
    if (!OpenUnits()) return ASIOFalse;
    if (!LoadMarginFormulas(QTR5_KERNEL_SERVICE_NAME))
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "margin tables not stored: margin 0");
    for (ULONG unit = 0; unit < unitCount; unit++) {
        if (!GetUnitUsbSpeed(unitHandles[unit], &unitSpeeds[unit])) return ASIOFalse;
        if (unit == 0) busSpeed = unitSpeeds[0];
        // One busSpeed serves for all units when format ranges and slots per frame are chosen, so
        // mixed speeds are refused. With speeds 3, 3 and 2 the third unit ends init.
        if (unitSpeeds[unit] != busSpeed) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "unit %u on bus speed %u, unit 0 on %u", unit,
                        unitSpeeds[unit], busSpeed);
            return ASIOFalse;
        }
    }
    sampleType = DetermineSampleType();
    // DetermineSampleType returns -1 for a depth or format it has no type for.
    if (sampleType < 0) {
        SetErrorText("Unsupported bits per sample.\n");
        return ASIOFalse;
    }
    WriteStreamingSetting(FALSE);
    // No stream exists yet. StartStreaming clears the flag just before it creates the streaming
    // thread.
    InterlockedExchange(&stopRequested, 1);
    // The methods that wait on this mutex first test for ASIO_STATE_NONE, so it must exist before
    // the state is set below.
    stateMutex = CreateMutexW(NULL, FALSE, NULL);
    if (stateMutex == NULL || !CreateNamedEvents(&events)) {
        SetErrorText("Memories are not enough.\n");
        if (stateMutex != NULL) CloseHandle(stateMutex);
        stateMutex = NULL;
        return ASIOFalse;
    }
    if (!GetMonitorEvents(&events, &monitorEvents) ||
        (monitorThread = CreateThread(NULL, 0, SettingsMonitorThread, this, 0, NULL)) == NULL) {
        // Both the events and the mutex are undone here, so that a failed init leaves stateMutex
        // NULL for the destructor and for the next attempt.
        CloseNamedEvents(&events);
        CloseHandle(stateMutex);
        stateMutex = NULL;
        return ASIOFalse;
    }
    SetState(ASIO_STATE_INITIALIZED);
    dsdCapable = TRUE;
    return ASIOTrue;
}

// Opens every unit of the list, at most three (further units are not used).
// FALSE when there is no unit or one does not open.
BOOL CQelAsioDriver::OpenUnits() {
    // With no units the loop does not run, and this start value makes the result FALSE.
    BOOL all = unitCount > 0;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        const DevInfoItem* item = units.GetItem((int)unit);
        unitHandles[unit] = item == NULL ? INVALID_HANDLE_VALUE
                                         : CreateFileW(item->GetDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                                       FILE_FLAG_OVERLAPPED, NULL);
        // The loop goes on after a failure, so each entry up to unitCount holds either an open
        // handle or INVALID_HANDLE_VALUE.
        if (unitHandles[unit] == INVALID_HANDLE_VALUE) all = FALSE;
    }
    return all;
}

VOID CQelAsioDriver::CloseUnits() {
    for (HANDLE& handle : unitHandles) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        // Resetting the entry makes a second call harmless: no handle is closed twice.
        handle = INVALID_HANDLE_VALUE;
    }
}

BOOL CQelAsioDriver::GetUnitUsbSpeed(_In_ HANDLE unit, _Out_ ULONG* speed) {
    *speed = 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (overlapped.hEvent == NULL) return FALSE;
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(unit, IOCTL_GET_USB_SPEED, NULL, 0, speed, sizeof *speed, &bytes, &overlapped);
    // The unit is opened for overlapped use, so the request may still be running when the call
    // returns. It has to be waited for, since the OVERLAPPED and its event last only as long as
    // this call.
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(unit, &overlapped, &bytes, TRUE);
    CloseHandle(overlapped.hEvent);
    // A reply of another length than one ULONG counts as a failure.
    return done && bytes == sizeof *speed;
}

// Holds configLock around the whole load, so getChannels and getChannelInfo see either the old
// configuration or the new one. With the lock taken here, the early return in the inner method
// cannot leave it held.
VOID CQelAsioDriver::LoadConfiguration() {
    EnterCriticalSection(&configLock);
    LoadConfigurationLocked();
    LeaveCriticalSection(&configLock);
}

VOID CQelAsioDriver::LoadConfigurationLocked() {
    ZeroMemory(selectedId, sizeof selectedId);
    events.ReadSetting(SETTING_ID_SELECTED, selectedId, ASIO_SELECTED_ID_CHARS * sizeof(WCHAR));
    // The array has one element more than is read, so a stored ID that fills all 128 characters is
    // still terminated.
    selectedId[ASIO_SELECTED_ID_CHARS] = 0;
    units.makeActiveDeviceList();
    unitCount = CountItems(&units);
    if (unitCount > ASIO_MAX_UNITS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_DRIVER, "%u units: the first %u are used", unitCount,
                    ASIO_MAX_UNITS);
        unitCount = ASIO_MAX_UNITS;
    }
    units.SelectByInstanceId(selectedId);
    const DevInfoItem* item = units.GetActiveItem();
    BOOL storeSelection = FALSE;
    // Nothing matches the stored ID, so the first unit is taken. Storing that choice waits until
    // the unit has given its sample rate.
    if (item == NULL && unitCount > 0) {
        units.SelectByIndex(0);
        item = units.GetItem(0);
        storeSelection = TRUE;
    }
    ULONG rate[2] = {};
    // Without a unit that reports its rate the driver falls back to fixed defaults and zero
    // channels, and createBuffers then refuses any channel.
    if (item == NULL || !item->GetSampleRate(rate)) {
        bufferSizeSetting = 2048;
        sampleRate = 44100;
        numInputs = numOutputs = 0;
        selectedId[0] = 0;
        bitsPerSample = 32;
        bytesPerSample = 4;
        return;
    }
    ULONG stored = 0;
    // When the setting cannot be read, the earlier value stays, at first the 2048 from the
    // constructor.
    if (events.ReadSetting(SETTING_ID_BUFFER_SIZE, &stored, sizeof stored) == SETTING_OK) bufferSizeSetting = stored;
    sampleRate = rate[0];
    if (storeSelection) {
        wcsncpy_s(selectedId, ARRAYSIZE(selectedId), item->GetInstanceId(), ASIO_SELECTED_ID_CHARS);
        // The size is in bytes and includes the terminator: an ID of 20 characters is stored as
        // (20 + 1) * 2 = 42 bytes.
        events.WriteSetting(SETTING_ID_SELECTED, selectedId, (ULONG)(wcslen(selectedId) + 1) * sizeof(WCHAR));
    }
    LoadChannelCounts(item);
}

// Channel counts and depth of the whole device at sampleRate, from the
// format ranges of the given unit.
VOID CQelAsioDriver::LoadChannelCounts(_In_ const DevInfoItem* item) {
    KSDATARANGE_AUDIO limits = {};
    const BOOL playback = item->GetFormatRangeLimits(FALSE, sampleRate, &limits);
    // The limits of this one unit are multiplied by the number of units, so all units are taken to
    // have the same ranges. Two units with 8 channels each give 16.
    numOutputs = playback ? (USHORT)(unitCount * limits.MaximumChannels) : 0;
    // The depth comes from the playback range alone; without one the previous depth stays.
    bitsPerSample = playback ? (USHORT)limits.MaximumBitsPerSample : bitsPerSample;
    const BOOL capture = item->GetFormatRangeLimits(TRUE, sampleRate, &limits);
    numInputs = capture ? (USHORT)(unitCount * limits.MaximumChannels) : 0;
    bytesPerSample = bitsPerSample / 8;
}

// Numbers the units' channels one after the other. Two units of four channels give firstOf 0 and
// 4, unitOf 0,0,0,0,1,1,1,1 and a count of 8.
VOID CQelAsioDriver::BuildChannelMap(_In_ BOOL input, _Out_ ChannelMap* map) const {
    ZeroMemory(map, sizeof *map);
    const KSDATARANGE_AUDIO* rows = NULL;
    ULONG rowCount = 0;
    GetFormatRanges(input, busSpeed, &rows, &rowCount);
    ULONG total = 0;
    for (ULONG unit = 0; unit < unitCount; unit++) {
        map->firstOf[unit] = total;
        ULONG channels = 0;
        for (ULONG row = 0; row < rowCount; row++) {
            // The first row whose range includes the current rate decides, so the order of the
            // rows matters. If no row fits, the unit adds no channels.
            if (rows[row].MinimumSampleFrequency <= sampleRate && sampleRate <= rows[row].MaximumSampleFrequency) {
                channels = rows[row].MaximumChannels;
                break;
            }
        }
        for (ULONG c = 0; c < channels && total < ASIO_MAX_CHANNELS; c++) map->unitOf[total++] = unit;
    }
    map->count = total;
}

ULONG CQelAsioDriver::FirstChannelOfUnit(_In_ BOOL input, _In_ ULONG unit) const {
    // An index out of range gives 0, the same answer as for unit 0, so callers cannot detect it
    // from the result.
    if (unit >= ASIO_MAX_UNITS) return 0;
    return input ? inputMap.firstOf[unit] : outputMap.firstOf[unit];
}

LONG CQelAsioDriver::ChannelWithinUnit(_In_ const ChannelMap* map, _In_ LONG channel) const {
    if (channel < 0 || (ULONG)channel >= map->count) return -1;
    // With firstOf 0 and 4, channel 6 belongs to unit 1 and becomes 6 - 4 = 2 within it.
    return channel - (LONG)map->firstOf[map->unitOf[channel]];
}

LONG CQelAsioDriver::DetermineSampleType() const {
    if (ioFormat.FormatType == kASIOPCMFormat) {
        switch (bitsPerSample) {
        case 32:
            return ASIOSTInt32LSB;
        case 24:
            return ASIOSTInt24LSB;
        case 16:
            return ASIOSTInt16LSB;
        default:
            return -1;
        }
    }
    // DSD data is accepted only at a depth of 32 bits; other depths give -1.
    if (ioFormat.FormatType == kASIODSDFormat) return bitsPerSample == 32 ? ASIOSTDSDInt8MSB1 : -1;
    return -1;
}

// At 96000 a frame has 32 slots. At 192000 it has 16, except at bus speed 3, where it stays at 32.
ULONG CQelAsioDriver::SlotsPerFrame() const { return sampleRate >= 100000 && !IsSuperSpeedUnit() ? 16 : 32; }

void CQelAsioDriver::getDriverName(char* name) {
    if (name != NULL) CopyAsioName(name, ASIO_DRIVER_NAME);
}

LONG CQelAsioDriver::getDriverVersion() { return 1; }

void CQelAsioDriver::getErrorMessage(char* string) {
    if (string == NULL) return;
    // The count of one less than the size makes strncpy_s cut a long text instead of failing. The
    // host's buffer must hold ASIO_ERROR_MESSAGE_SIZE characters.
    strncpy_s(string, ASIO_ERROR_MESSAGE_SIZE, errorText, ASIO_ERROR_MESSAGE_SIZE - 1);
}

ASIOError CQelAsioDriver::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (numInputChannels == NULL || numOutputChannels == NULL) return ASE_InvalidParameter;
    // Both counts are copied under one lock, so they come from the same load.
    EnterCriticalSection(&configLock);
    *numInputChannels = numInputs;
    *numOutputChannels = numOutputs;
    LeaveCriticalSection(&configLock);
    return ASE_OK;
}

ASIOError CQelAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (info == NULL || info->channel < 0) return ASE_InvalidParameter;
    const BOOL input = info->isInput != ASIOFalse;
    // Built apart from the streaming loop's maps, which it may be reading.
    ChannelMap map;
    EnterCriticalSection(&configLock);
    const LONG count = input ? numInputs : numOutputs;
    BuildChannelMap(input, &map);
    LeaveCriticalSection(&configLock);
    if (info->channel >= count) return ASE_InvalidParameter;
    const LONG withinUnit = ChannelWithinUnit(&map, info->channel);
    // The channel count and the map come from separate lookups in the format ranges, so a channel
    // within the count can still be missing from the map, which gives -1. The upper limit guards
    // the index into the name tables.
    if (withinUnit < 0 || withinUnit >= ASIO_SLOTS_PER_UNIT) return ASE_InvalidParameter;
    info->channelGroup = 0;
    info->type = sampleType;
    // The flag arrays have the counts of their createBuffers; a later
    // configuration load may have changed the counts.
    const LONG* flags = input ? inputActive : outputActive;
    const ULONG length = input ? inputActiveLength : outputActiveLength;
    info->isActive =
        State() != ASIO_STATE_INITIALIZED && flags != NULL && (ULONG)info->channel < length && flags[info->channel]
            ? ASIOTrue
            : ASIOFalse;
    CopyAsioName(info->name, input ? InputChannelNames[withinUnit] : OutputChannelNames[withinUnit]);
    return ASE_OK;
}

// Reports a single fixed source and writes only the first array entry, whatever number the host
// passed in.
ASIOError CQelAsioDriver::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
    if (State() == ASIO_STATE_NONE) return ASE_NotPresent;
    if (clocks == NULL || numSources == NULL) return ASE_InvalidParameter;
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    CopyAsioName(clocks->name, "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError CQelAsioDriver::setClockSource(LONG reference) {
    if (State() == ASIO_STATE_NONE || reference != 0) return ASE_NotPresent;
    // The flag is only noted in the time information; index 0 is the single source, so there is
    // nothing to switch.
    asioTime.timeInfo.flags |= kClockSourceChanged;
    return ASE_OK;
}

// The result is a string literal, so the caller neither frees nor copies it.
_Must_inspect_result_ const char* AsioErrorName(_In_ ASIOError error) {
    switch (error) {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_HWMalfunction:
        return "ASE_HWMalfunction";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_SPNotAdvancing:
        return "ASE_SPNotAdvancing";
    case ASE_NoClock:
        return "ASE_NoClock";
    case ASE_NoMemory:
        return "ASE_NoMemory";
    default:
        return "Unknown";
    }
}
