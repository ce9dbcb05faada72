// The named events through which ASIO driver instances and the control panel
// tell each other of settings changes and streaming, and the small handle
// helpers of the library.
#pragma once

#include <windows.h>

#include <namedobjects.h>

#include "settingsstore.h"

// The handles the settings monitor waits on; they stay owned by the set.
struct MonitorEventHandles {
    HANDLE listener;
    HANDLE changed;
    HANDLE quit;
};

class NamedEventSet : public SettingsStore {
public:
    NamedEventSet();
    ~NamedEventSet();
    NamedEventSet(const NamedEventSet&) = delete;
    NamedEventSet& operator=(const NamedEventSet&) = delete;

    HANDLE streamingEvent;  // StreamingIndicatorEvent, manual reset
    HANDLE listenerEvent;   // SettingsListenerEvent, manual reset
    HANDLE changedEvent;    // SettingsChangedEvent, auto reset
    HANDLE quitEvent;       // unnamed, auto reset, ends this instance's monitor
};

// All four, or none (TRUE when all four exist).
BOOL CreateNamedEvents(NamedEventSet* set);
VOID CloseNamedEvents(NamedEventSet* set);
BOOL GetMonitorEvents(const NamedEventSet* set, MonitorEventHandles* handles);
BOOL SetStreamingEvent(NamedEventSet* set, BOOL streaming);
// Wakes one listening ASIO driver instance; FALSE when none listens.
BOOL SignalSettingsChanged();

class StreamingIndicator {
public:
    StreamingIndicator();
    ~StreamingIndicator();
    StreamingIndicator(const StreamingIndicator&) = delete;
    StreamingIndicator& operator=(const StreamingIndicator&) = delete;
    BOOL Create();
    BOOL IsSet() const;
    VOID Close();
    HANDLE handle;
};

VOID CloseHandleAndClear(HANDLE* handle);
UINT RegisterControlPanelMessage();
