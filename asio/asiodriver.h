// CQelAsioDriver: the one ASIO driver object of a host process. It presents
// every connected unit (up to three, in the device list's order) as one ASIO
// device with the units' channels concatenated.
//
// Members span these files:
//   asiodriver.cpp            creation, init, configuration, channels, information
//   asiodriver_buffers.cpp    createBuffers, disposeBuffers, start, stop, the units' requests
//   asiodriver_streaming.cpp  the streaming thread, the period loop, the reset request
//   asiodriver_rate.cpp       sample rate, buffer size, latency, future
//   asiodriver_monitor.cpp    settings monitor, control panel
//   asiodriver_power.cpp      the hidden power window
//
// Locks: stateMutex (the stop mutex) serialises every change of the
// life-cycle state (createBuffers, disposeBuffers, start, stop, the power
// resume); it is taken before callbackLock and rateLock is taken before
// both. configLock, taken last and held only around field copies, keeps the
// configuration (stored size, rate, channel counts) whole between the
// settings monitor and the host's questions. The streaming thread takes no
// lock in its period loop.
#pragma once

#include <windows.h>

#include <asiointerface.h>
#include <combaseclasses.h>
#include <deviceenumeration.h>
#include <namedeventset.h>

#include "channelcopy.h"

#define ASIO_DRIVER_NAME "VORA QTR-5 ASIO Driver"
#define ASIO_STATE_NONE 0
#define ASIO_STATE_INITIALIZED 1
#define ASIO_STATE_PREPARED 2
#define ASIO_STATE_RUNNING 3

// One AsioStreamData block: 4096 frames of 32 slots of 32 bits.
#define ASIO_BLOCK_SAMPLES (4096 * 32)
#define ASIO_SELECTED_ID_CHARS 128
#define ASIO_ERROR_TEXT_SIZE 128

// Results of the period loop.
#define STREAM_RESULT_OK 0
#define STREAM_RESULT_NO_EVENT 1
#define STREAM_RESULT_IO_FAILED 2
#define STREAM_RESULT_DRIFT 4
#define STREAM_RESULT_WRONG_SIZE 87
// Largest spread of capture transfers between units within one period.
#define STREAM_DRIFT_LIMIT 8

#define POWER_WINDOW_CLASS TEXT("vrqtr5AUDIO")
#define POWER_RESUME_TIMER 1
#define POWER_RESUME_INTERVAL_MS 100
#define POWER_RESUME_TRIES 10

struct NotifyCounter {
    volatile LONG* counter;  // in memory shared with the kernel, which adds to it in place
    volatile LONG pending;   // exchanged, never tested and cleared apart
    OVERLAPPED overlapped;
};

class CQelAsioDriver : public IASIO, public CUnknown {
public:
    DECLARE_IUNKNOWN

    static CUnknown* CreateInstance(_In_opt_ LPUNKNOWN outer, _Out_ HRESULT* result);

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate rate) override;
    ASIOError getSampleRate(ASIOSampleRate* rate) override;
    ASIOError setSampleRate(ASIOSampleRate rate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* hostCallbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;
    virtual LONG GetOutputBaseLatency();

    // The live object of the process, for the power window's procedure.
    static CQelAsioDriver* Instance();

private:
    explicit CQelAsioDriver(_In_opt_ LPUNKNOWN outer);
    ~CQelAsioDriver() override;

    // asiodriver.cpp
    BOOL OpenUnits();
    VOID CloseUnits();
    VOID LoadConfiguration();
    VOID LoadConfigurationLocked();
    VOID LoadChannelCounts(_In_ const DevInfoItem* item);
    VOID BuildChannelMap(_In_ BOOL input, _Out_ ChannelMap* map) const;
    ULONG FirstChannelOfUnit(_In_ BOOL input, _In_ ULONG unit) const;
    LONG ChannelWithinUnit(_In_ const ChannelMap* map, _In_ LONG channel) const;
    LONG DetermineSampleType() const;
    BOOL GetUnitUsbSpeed(_In_ HANDLE unit, _Out_ ULONG* speed);
    BOOL IsSuperSpeedUnit() const { return busSpeed == 3; }
    ULONG SlotsPerFrame() const;
    BOOL StopRequested() { return InterlockedCompareExchange(&stopRequested, 0, 0) != 0; }
    // The host's threads, the streaming thread, the settings monitor and the
    // power window all look at the state: each access is interlocked.
    LONG State() { return InterlockedCompareExchange(&state, 0, 0); }
    VOID SetState(_In_ LONG value) { InterlockedExchange(&state, value); }
    VOID SetErrorText(_In_z_ const char* text);

    // asiodriver_buffers.cpp
    ASIOError AllocateBuffers(_In_reads_(count) ASIOBufferInfo* infos, _In_ LONG count);
    VOID ReleaseBuffers();
    VOID AttachCallbacks(_In_ ASIOCallbacks* hostCallbacks);
    ASIOError StartStreaming(_In_ BOOL resetPosition);
    ASIOError StopStreaming();
    VOID WriteStreamingSetting(_In_ BOOL streaming);
    BOOL SetUnitBufferSize();
    BOOL StartUnits();
    VOID StopUnits();
    VOID EndStreamingThread();
    static DWORD WINAPI NotifyCounterThread(_In_ LPVOID parameter);

    // asiodriver_streaming.cpp
    static DWORD WINAPI StreamingThread(_In_ LPVOID parameter);
    LONG StreamLoop();
    VOID BufferSwitch();
    VOID SwitchWithTimeInfo();
    VOID WriteOutput();
    LONG DriftBetweenUnits(_In_ BOOL started);
    LONG RequestReset();
    UnitFrames Frames(_In_ LONG* (&blocks)[ASIO_MAX_UNITS][2], _In_ ULONG half) const;

    // asiodriver_rate.cpp
    BOOL IsRateSupported(_In_ double rate) const;
    ASIOError ChangeSampleRate(_In_ double rate);
    ASIOError ChangeRateWhileRunning(_In_ ULONG rate);
    BOOL ApplyUnitSampleRate(_In_ ULONG rate);
    ULONG ComputeBufferSize(_In_ ULONG rate) const;
    BOOL BufferSizeWouldChange(_In_ ULONG rate) const;
    BOOL ChannelCountsWouldChange(_In_ ULONG rate) const;
    ASIOError SetIoFormat(_In_opt_ const ASIOIoFormat* format);
    VOID NoteRateChanged();

    // asiodriver_monitor.cpp
    static DWORD WINAPI SettingsMonitorThread(_In_ LPVOID parameter);
    VOID OnSettingsChanged();
    VOID TakeOverSettings(_In_ BOOL bufferDiffers, _In_ BOOL rateDiffers, _In_ BOOL selectionDiffers);

    // asiodriver_power.cpp
    VOID EndPowerWindow();
    static DWORD WINAPI PowerWindowThread(_In_ LPVOID parameter);
    static LRESULT CALLBACK PowerWndProc(_In_ HWND window, _In_ UINT message, _In_ WPARAM wParam, _In_ LPARAM lParam);
    VOID OnSuspend();
    VOID OnResume();
    VOID OnEndSession(_In_ BOOL ending);
    VOID SetPowerWindow(_In_opt_ HWND window) { powerWindow = window; }

    // Fields in the order of the driver's data model.
    BOOL dsdCapable;
    ASIOIoFormat ioFormat;
    CDevInfo units;
    ULONG bufferSizeSetting;
    ULONG sampleRate;
    WCHAR selectedId[ASIO_SELECTED_ID_CHARS + 1];
    NamedEventSet events;
    USHORT numInputs, numOutputs;
    USHORT bitsPerSample;
    USHORT bytesPerSample;
    LONG sampleType;
    ULONG bufferFrames;
    LONG* inputActive;
    LONG* outputActive;
    ULONG inputActiveLength, outputActiveLength;  // entries of the two flag arrays
    volatile LONG currentHalf;
    volatile LONG state;
    LONG stateAtSuspend;
    volatile LONG resetRequested;
    BOOL formatChanged;
    ASIOCallbacks* callbacks;
    CRITICAL_SECTION callbackLock;
    char errorText[ASIO_ERROR_TEXT_SIZE];
    BOOL timeInfoMode, timeCodeRead;
    double samplePosition;
    ASIOTimeStamp switchTimeStamp;
    ASIOTime asioTime;
    HANDLE stateMutex;
    MonitorEventHandles monitorEvents;
    HANDLE monitorThread, streamThread;
    DWORD streamThreadId;
    volatile LONG stopRequested;
    double pendingRate;
    HANDLE powerThread;
    DWORD powerThreadId;
    volatile HWND powerWindow;
    HANDLE powerWindowReady;
    CRITICAL_SECTION rateLock;
    CRITICAL_SECTION configLock;
    HANDLE counterThread;
    LONG* inputBlocks[ASIO_MAX_UNITS][2];
    LONG* outputBlocks[ASIO_MAX_UNITS][2];
    OVERLAPPED writeOverlapped[ASIO_MAX_UNITS][2];
    NotifyCounter counters[ASIO_MAX_UNITS];
    HANDLE unitHandles[ASIO_MAX_UNITS];
    BOOL unitStarted[ASIO_MAX_UNITS];
    ULONG unitCount;
    ActiveChannels activeInputs, activeOutputs;
    volatile LONG outputSent;
    ULONG resumeTries;
    ChannelMap inputMap, outputMap;
    BOOL outputReadyMode;
    ULONG busSpeed;
    ULONG unitSpeeds[ASIO_MAX_UNITS];
};

_Must_inspect_result_ const char* AsioErrorName(_In_ ASIOError error);
