// The named events and the handle helpers.
#include "namedeventset.h"

#include "devaccesstrace.h"

// Creates, signals and closes the events that link ASIO driver instances with the control panel.
// An instance fills a NamedEventSet through CreateNamedEvents, waits on the handles
// GetMonitorEvents lends out, and publishes its streaming state with SetStreamingEvent. The
// signalling side needs no set: SignalSettingsChanged opens the events by name for one call, and
// StreamingIndicator keeps a single handle to poll. A NULL handle means not open, so closing twice
// does nothing the second time.
NamedEventSet::NamedEventSet() : streamingEvent(NULL), listenerEvent(NULL), changedEvent(NULL), quitEvent(NULL) {}

NamedEventSet::~NamedEventSet() { CloseNamedEvents(this); }

BOOL CreateNamedEvents(NamedEventSet* set) {
    if (set == NULL) return FALSE;
    // When the name exists already, CreateEventW opens that event and leaves its state alone, so a
    // second instance joins the first without clearing a streaming event that is set.
    set->streamingEvent = CreateEventW(NULL, TRUE, FALSE, QTR5_STREAMING_INDICATOR_EVENT);
    // Each step needs the handle before it, so in a fresh set the first failure leaves quitEvent
    // NULL and one test covers all four.
    if (set->streamingEvent != NULL) set->listenerEvent = CreateEventW(NULL, TRUE, FALSE, QTR5_SETTINGS_LISTENER_EVENT);
    if (set->listenerEvent != NULL) set->changedEvent = CreateEventW(NULL, FALSE, FALSE, QTR5_SETTINGS_CHANGED_EVENT);
    if (set->changedEvent != NULL) set->quitEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (set->quitEvent == NULL) {
        // The error is read before the closing, since CloseHandle may change it.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_EVENTS, "named events not created: %lu", (ULONG)GetLastError());
        CloseNamedEvents(set);
        return FALSE;
    }
    return TRUE;
}

VOID CloseNamedEvents(NamedEventSet* set) {
    if (set == NULL) return;
    CloseHandleAndClear(&set->changedEvent);
    CloseHandleAndClear(&set->quitEvent);
    CloseHandleAndClear(&set->listenerEvent);
    CloseHandleAndClear(&set->streamingEvent);
}

BOOL GetMonitorEvents(const NamedEventSet* set, MonitorEventHandles* handles) {
    if (set == NULL || handles == NULL) return FALSE;
    // The monitor does not wait on the streaming event, so that one is not required; the output
    // stays untouched unless all three handles exist.
    if (set->listenerEvent == NULL || set->changedEvent == NULL || set->quitEvent == NULL) return FALSE;
    handles->listener = set->listenerEvent;
    handles->changed = set->changedEvent;
    handles->quit = set->quitEvent;
    return TRUE;
}

BOOL SetStreamingEvent(NamedEventSet* set, BOOL streaming) {
    if (set == NULL || set->streamingEvent == NULL) return FALSE;
    if (streaming)
        SetEvent(set->streamingEvent);
    else
        ResetEvent(set->streamingEvent);
    return TRUE;
}

BOOL SignalSettingsChanged() {
    // The listener event exists exactly while some ASIO driver instance holds it.
    HANDLE listener = OpenEventW(SYNCHRONIZE, FALSE, QTR5_SETTINGS_LISTENER_EVENT);
    if (listener == NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_EVENTS, "no settings listener");
        return FALSE;
    }
    // Only the event's existence mattered. A handle kept open would keep the event alive after the
    // last driver instance closed it, and later calls would find a listener that is gone.
    CloseHandle(listener);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, QTR5_SETTINGS_CHANGED_EVENT);
    if (changed == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_EVENTS, "settings-changed event did not open: %lu",
                    (ULONG)GetLastError());
        return FALSE;
    }
    // A failed set is a failed signal, whatever the close answers.
    BOOL set = SetEvent(changed);
    if (!set)
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_EVENTS, "settings-changed event not set: %lu", (ULONG)GetLastError());
    BOOL closed = CloseHandle(changed);
    return set && closed;
}

StreamingIndicator::StreamingIndicator() : handle(NULL) {}

StreamingIndicator::~StreamingIndicator() { Close(); }

BOOL StreamingIndicator::Create() {
    handle = CreateEventW(NULL, TRUE, FALSE, QTR5_STREAMING_INDICATOR_EVENT);
    return handle != NULL;
}

// The zero timeout polls without blocking, and as the event is manual reset the poll does not
// clear it.
BOOL StreamingIndicator::IsSet() const { return handle != NULL && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

VOID StreamingIndicator::Close() { CloseHandleAndClear(&handle); }

VOID CloseHandleAndClear(HANDLE* handle) {
    if (handle == NULL || *handle == NULL) return;
    CloseHandle(*handle);
    *handle = NULL;
}

// The same string yields the same message number in every process of the session; 0 means the
// registration failed.
UINT RegisterControlPanelMessage() { return RegisterWindowMessageW(QTR5_CONTROL_PANEL_MESSAGE); }
