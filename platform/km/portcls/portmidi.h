// The MIDI port's objects: the port, its filter files and its pins. A pin
// holds its miniport stream; the port serves the pins in one service routine
// at a time (so Read and Write of a stream never overlap), run from the
// port's DPC (Notify with no group, a stream request, the render timer) or
// from the service group the miniport hands out with its streams.
#pragma once

#include "ksfilter.h"
#include "portcommon.h"

#include <ksmedia.h>

#include <atomic>
#include <memory>
#include <vector>

namespace simkm::portcls {

class CPortMidi;

// A queued write: the events of its headers, copied at dispatch, and where
// the pin stands in them.
struct MidiWrite {
    std::vector<UCHAR> events;  // KSMUSICFORMAT records with their bytes, each padded to 4
    size_t offset = 0;          // of the current event
    ULONG byteOffset = 0;       // bytes of the current event already written
    bool started = false;       // the current event's time has come
    ULONG headerBytes = 0;      // the answer's Information
    ULONGLONG queuedAt = 0;     // interrupt time of its dispatch
};

// One capture chunk, as one Read of the stream gave it.
struct MidiCaptureRecord {
    LONGLONG time;  // 100 ns since the pin entered RUN
    ULONG count;
    UCHAR bytes[64];
};

// An open of the filter: the pin properties, and the creates of its pins.
// It holds the port and the miniport while its file is open.
class MidiFilter : public KsFilter {
public:
    MidiFilter(CPortMidi* port, PMINIPORTMIDI miniport, PPCFILTER_DESCRIPTOR descriptor);
    ~MidiFilter() override;

    NTSTATUS CreateChild(PIRP irp) override;
    NTSTATUS Property(PropertyCall* call) override;
    ULONG Instances(ULONG pin) override;

private:
    CPortMidi* const port_;
    PMINIPORTMIDI const miniport_;
};

class MidiPin : public KsObject {
public:
    MidiPin(CPortMidi* port, PMINIPORTMIDI miniport, PMINIPORTMIDISTREAM stream, ULONG pinId, bool capture);
    ~MidiPin() override;

    ULONG PinId() const { return pinId_; }
    bool Capture() const { return capture_; }

    // On the pin's file: the connection state, stream reads and writes, the
    // cleanup that ends the queued requests, and the close (down to STOP,
    // out of the port's service, queue empty, stream released).
    NTSTATUS Property(PropertyCall* call) override;
    NTSTATUS DeviceControl(PIRP irp) override;
    void Cleanup() override { CancelAll(); }
    void Close() override;

    // From the port's service, one at a time; now in 100 ns units of
    // interrupt time. nextDue receives the time the pin wants serving again.
    void Service(ULONGLONG now, ULONGLONG* nextDue);

    // The port's service holds a pin between these; Close waits for the last.
    void Hold() { InterlockedIncrement(&holds_); }
    void Unhold();

private:
    NTSTATUS QueueRead(PIRP irp);
    NTSTATUS QueueWrite(PIRP irp);
    void CancelAll();
    NTSTATUS SetState(KSSTATE target);
    NTSTATUS StepTo(KSSTATE next);
    NTSTATUS Enqueue(PIRP irp);
    bool ArmCancelLocked(PIRP irp, KIRQL irql);
    void RemoveLocked(PIRP irp);
    PIRP TakeHead(bool keep);
    void Requeue(PIRP irp);
    void Finish(PIRP irp, NTSTATUS status, ULONG_PTR information);
    void ServeReads(ULONGLONG now);
    void PullCapture(ULONGLONG now);
    bool FillRead(PIRP irp);
    void ServeWrites(ULONGLONG now, ULONGLONG* nextDue);
    bool AdvanceWrite(MidiWrite* write, ULONGLONG now, ULONGLONG* nextDue);
    static VOID CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

    CPortMidi* const port_;         // referenced
    PMINIPORTMIDI const miniport_;  // referenced: the stream's miniport outlives it
    PMINIPORTMIDISTREAM stream_;
    const ULONG pinId_;
    const bool capture_;

    std::atomic<LONG> state_{KSSTATE_STOP};
    std::atomic<ULONGLONG> runStart_{0};  // interrupt time of the last entry into RUN
    ULONGLONG lastDue_ = 0;               // render, the service's own: when the last event was due

    KSPIN_LOCK queueLock_;
    LIST_ENTRY queue_;  // IRPs through Tail.Overlay.ListEntry
    KEVENT queueEmpty_;

    volatile LONG holds_ = 1;  // the port's list holds one
    KEVENT released_;

    // Capture chunks not yet delivered; touched by the service only.
    std::vector<MidiCaptureRecord> records_;
    size_t firstRecord_ = 0;
    size_t recordCount_ = 0;
};

class CPortMidi : public CPortBase<IPortMidi>, public IServiceSink {
public:
    DECLARE_STD_UNKNOWN();
    explicit CPortMidi(PUNKNOWN outer);
    ~CPortMidi() override;

    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override;
    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override;
    // IServiceSink: a group the port belongs to asks it to serve its pins.
    STDMETHODIMP_(void) RequestService() override { Service(); }
    STDMETHODIMP_(const GUID*) PortCategory() override { return &GUID_NULL; }
    // IRP_MJ_CREATE on the subdevice: a filter file.
    STDMETHODIMP_(NTSTATUS) NewFile(PIRP Irp) override;

    // A pin of the filter, its connection and format checked.
    NTSTATUS CreatePin(MidiFilter* filter, PMINIPORTMIDI miniport, PFILE_OBJECT file, const KSPIN_CONNECT& connect,
                       PKSDATAFORMAT format);
    void RemovePin(MidiPin* pin);
    ULONG PinInstances(ULONG pinId);
    // Runs the service now, or once more when it runs already.
    void Service();
    void RequestServiceDpc() { KeInsertQueueDpc(&dpc_, NULL, NULL); }

protected:
    void ReleaseMore() override;

private:
    void KeepGroup(PSERVICEGROUP group);
    void ServePins();
    static VOID ServiceDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    std::mutex stateLock_;  // guards groups_
    std::mutex creationLock_;
    std::vector<PSERVICEGROUP> groups_;  // referenced; this port is a member of each

    KSPIN_LOCK pinLock_;  // guards pins_ and the service flags
    std::vector<MidiPin*> pins_;
    bool serving_ = false;
    bool serveAgain_ = false;
    KDPC dpc_;
    KTIMER timer_;
    KDPC timerDpc_;
};

}  // namespace simkm::portcls
