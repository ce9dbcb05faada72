// The USB side of the MIDI function: recognising the MIDIStreaming interface
// while the device is initialised, and the two bulk pipes that carry USB-MIDI
// event packets for the MIDI miniport.
#include "usb/audioclassdefs.h"
#include "midi/miniportmidi.h"
#include "trace.h"
#include "usb/usbaudiodevice.h"

namespace {

const UCHAR MS_HEADER = 0x01;
const UCHAR MIDI_IN_JACK = 0x02;
const UCHAR MIDI_OUT_JACK = 0x03;
const UCHAR MS_GENERAL = 0x01;
const UCHAR JACK_EMBEDDED = 0x01;
const USHORT BCD_MSC_10 = 0x0100;
const ULONG MaximumJacks = 16;
const ULONG MsHeaderLength = 7;
const ULONG JackTypeLength = 4;
// Below one event packet a transfer could carry nothing, and a read loop on
// it would spin at DISPATCH_LEVEL.
const USHORT MinimumMidiPacketSize = MIDI_PACKET_BYTES;

}  // namespace

_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::ParseMidiStreamingInterface() {
    PAGED_CODE();
    PUSB_INTERFACE_DESCRIPTOR midi =
        USBD_ParseConfigurationDescriptorEx(m_ConfigurationDescriptor, m_ConfigurationDescriptor, -1, 0,
                                            AUDIO_INTERFACE_CLASS, AUDIO_SUBCLASS_MIDISTREAMING, 0);
    if (midi == NULL) return STATUS_NOT_SUPPORTED;

    m_MidiInterface = NULL;
    m_MidiInEndpoint = NULL;
    m_MidiOutEndpoint = NULL;
    m_MidiInJackCount = 0;
    m_MidiOutJackCount = 0;

    NTSTATUS status = ParseMidiStreamingBlock(midi);
    if (!NT_SUCCESS(status)) {
        // A refused function keeps nothing of the MIDI interface.
        m_MidiInEndpoint = NULL;
        m_MidiOutEndpoint = NULL;
        m_MidiInJackCount = 0;
        m_MidiOutJackCount = 0;
        return status;
    }
    m_MidiInterface = midi;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MIDI, "MIDI interface %u: %lu render and %lu capture cables",
                midi->bInterfaceNumber, m_MidiInJackCount, m_MidiOutJackCount);
    return STATUS_SUCCESS;
}

// The class-specific block after the interface, its jacks, and the endpoints after it.
// The descriptor chain of the configuration has been checked already, so every
// descriptor lies whole inside it.
_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::ParseMidiStreamingBlock(PUSB_INTERFACE_DESCRIPTOR Midi) {
    if (Midi->bNumEndpoints < 2) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming interface with %u endpoints", Midi->bNumEndpoints);
        return STATUS_NOT_SUPPORTED;
    }
    const PUCHAR end = ConfigurationEnd();
    const PUCHAR header = reinterpret_cast<PUCHAR>(Midi) + Midi->bLength;
    if (header >= end || header[0] < MsHeaderLength || header[1] != CS_INTERFACE || header[2] != MS_HEADER ||
        ReadDescriptorUshort(header + 3) != BCD_MSC_10) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "No MIDIStreaming 1.0 header after the interface");
        return STATUS_NOT_SUPPORTED;
    }
    // Alternate setting 0 ends at the next interface descriptor: endpoints of
    // other settings or interfaces are not this interface's pipes.
    const PUCHAR interfaceEnd = NextInterfaceOrEnd(header);
    const ULONG total = ReadDescriptorUshort(header + 5);
    if (total < header[0] || total > (ULONG)(interfaceEnd - header)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming block of %lu bytes, %lu in the interface", total,
                    (ULONG)(interfaceEnd - header));
        return STATUS_NOT_SUPPORTED;
    }
    const PUCHAR blockEnd = header + total;

    NTSTATUS status = CountMidiJacks(header + header[0], blockEnd);
    if (!NT_SUCCESS(status)) return status;
    status = FindMidiEndpoints(header, blockEnd, interfaceEnd);
    if (!NT_SUCCESS(status)) return status;

    if (m_MidiInEndpoint == NULL || m_MidiOutEndpoint == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming interface without both bulk endpoints");
        return STATUS_NOT_SUPPORTED;
    }
    if (m_MidiInJackCount > MaximumJacks || m_MidiOutJackCount > MaximumJacks) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "%lu embedded IN and %lu embedded OUT jacks", m_MidiInJackCount,
                    m_MidiOutJackCount);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::CountMidiJacks(PUCHAR Start, PUCHAR BlockEnd) {
    for (PUCHAR p = Start; p < BlockEnd; p += p[0]) {
        if (p[1] != CS_INTERFACE) continue;
        if (p[0] < JackTypeLength || (p[2] != MIDI_IN_JACK && p[2] != MIDI_OUT_JACK)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDIStreaming descriptor subtype %u of %u bytes", p[2], p[0]);
            return STATUS_NOT_SUPPORTED;
        }
        if (p[3] != JACK_EMBEDDED) continue;
        if (p[2] == MIDI_IN_JACK) {
            m_MidiInJackCount++;
        } else {
            m_MidiOutJackCount++;
        }
    }
    return STATUS_SUCCESS;
}

// The walk follows the descriptor chain from the header: the block's end,
// taken from the device, need not fall on a descriptor boundary.
_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::FindMidiEndpoints(PUCHAR Header, PUCHAR BlockEnd,
                                                                   PUCHAR InterfaceEnd) {
    for (PUCHAR p = Header; p < InterfaceEnd; p += p[0]) {
        if (p < BlockEnd || p[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        if (p[0] < sizeof(USB_ENDPOINT_DESCRIPTOR)) return STATUS_NOT_SUPPORTED;
        PUCHAR next = p + p[0];
        if (next < InterfaceEnd && next[1] == USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE) next += next[0];
        if (next >= InterfaceEnd || next[0] < 3 || next[1] != CS_ENDPOINT || next[2] != MS_GENERAL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "Endpoint %02X without its MS_GENERAL descriptor", p[2]);
            return STATUS_NOT_SUPPORTED;
        }
        PUSB_ENDPOINT_DESCRIPTOR endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(p);
        if (endpoint->wMaxPacketSize < MinimumMidiPacketSize) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "Endpoint %02X with wMaxPacketSize %u", p[2],
                        endpoint->wMaxPacketSize);
            return STATUS_NOT_SUPPORTED;
        }
        if (USB_ENDPOINT_DIRECTION_IN(endpoint->bEndpointAddress)) {
            m_MidiInEndpoint = endpoint;
        } else {
            m_MidiOutEndpoint = endpoint;
        }
    }
    return STATUS_SUCCESS;
}

// --- The pipes ---

namespace {

BOOLEAN IsIdle(MidiPipeContext* Context) { return KeReadStateEvent(&Context->IdleEvent) != 0; }

// Under Context->Lock: a claimed transfer is about to go down the stack.
VOID BeginSubmission(MidiPipeContext* Context) {
    KeClearEvent(&Context->IdleEvent);
    if (Context->Submitting++ == 0) KeClearEvent(&Context->SubmittedEvent);
}

// After the submission returned: a failed one leaves the pipe idle.
VOID EndSubmission(MidiPipeContext* Context, NTSTATUS Status) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    if (!NT_SUCCESS(Status)) KeSetEvent(&Context->IdleEvent, IO_NO_INCREMENT, FALSE);
    if (--Context->Submitting == 0) KeSetEvent(&Context->SubmittedEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Context->Lock, irql);
}

VOID SignalIdle(MidiPipeContext* Context) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    KeSetEvent(&Context->IdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&Context->Lock, irql);
}

// Under the lock, so that no submission claimed after it finds the pipe running.
VOID SetStopped(MidiPipeContext* Context) {
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    Context->Running = 0;
    KeReleaseSpinLock(&Context->Lock, irql);
}

VOID WaitForEvent(PKEVENT Event) { KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL); }

// Takes the context's lock and answers TRUE with it held when the caller may
// use the buffer for a transfer: the pipe runs, and it is idle or the caller
// is the completion of its transfer (FromCompletion), whose claim passes on.
// Otherwise the lock is released and *Refusal says why: a stopped pipe
// (only the completion that ends the loop leaves it idle; another caller may
// find a transfer still in flight), or success for a transfer in flight,
// whose completion goes on.
BOOLEAN ClaimMidiTransfer(MidiPipeContext* Context, BOOLEAN FromCompletion, PKIRQL Irql, NTSTATUS* Refusal) {
    KeAcquireSpinLock(&Context->Lock, Irql);
    if (!Context->Running || Context->Buffer == NULL) {
        if (FromCompletion) KeSetEvent(&Context->IdleEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&Context->Lock, *Irql);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_MIDI, "MIDI %s not running", Context->IsIn ? "IN" : "OUT");
        *Refusal = STATUS_UNSUCCESSFUL;
        return FALSE;
    }
    if (!FromCompletion && !IsIdle(Context)) {
        KeReleaseSpinLock(&Context->Lock, *Irql);
        *Refusal = STATUS_SUCCESS;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

_Use_decl_annotations_ VOID CUsbAudioDevice::InitializeMidiPipe(MidiPipeContext* Context, CMiniportMidi* Owner,
                                                                BOOLEAN IsIn) {
    RtlZeroMemory(Context, sizeof(*Context));
    Context->Owner = Owner;
    Context->IsIn = IsIn ? 1 : 0;
    KeInitializeEvent(&Context->IdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&Context->SubmittedEvent, NotificationEvent, TRUE);
    KeInitializeSpinLock(&Context->Lock);
}

#pragma code_seg("PAGE")
_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::OpenMidiPipe(MidiPipeContext* Context) {
    PAGED_CODE();
    if (Context->Buffer != NULL) return STATUS_UNSUCCESSFUL;
    PUSB_ENDPOINT_DESCRIPTOR endpoint = Context->IsIn ? m_MidiInEndpoint : m_MidiOutEndpoint;
    PUSBD_PIPE_INFORMATION pipe = endpoint != NULL ? FindPipe(endpoint->bEndpointAddress) : NULL;
    if (pipe == NULL) {
        // Nothing could be submitted to it: the open fails instead.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "No selected pipe for the MIDI %s endpoint",
                    Context->IsIn ? "IN" : "OUT");
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT length = endpoint->wMaxPacketSize;
    PUCHAR buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, length, MSUA_POOL_TAG));
    if (buffer == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "No %u-byte MIDI transfer buffer", length);
    }
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    Context->Pipe = pipe;
    Context->BufferLength = length;
    Context->Buffer = buffer;
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::StartMidiPipe(MidiPipeContext* Context) {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    if (Context->Buffer == NULL) {
        KeReleaseSpinLock(&Context->Lock, irql);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "Start of a closed MIDI pipe");
        return STATUS_UNSUCCESSFUL;
    }
    const BOOLEAN wasRunning = Context->Running != 0;
    Context->Running = 1;
    KeReleaseSpinLock(&Context->Lock, irql);
    if (Context->IsIn && wasRunning) return STATUS_SUCCESS;  // the read loop is going already
    NTSTATUS status = Context->IsIn ? SubmitMidiIn(Context) : DrainMidiOut(Context);
    if (!NT_SUCCESS(status) && !wasRunning) {
        // A pipe that did not start is not running, so that a retried start tries again.
        SetStopped(Context);
    }
    return status;
}

// No transfer of the context is in flight or about to be when this returns:
// Running is cleared under the lock, the claimed submissions have gone down,
// the pipe is aborted and its transfers have completed.
_Use_decl_annotations_ VOID CUsbAudioDevice::QuiesceMidiPipe(MidiPipeContext* Context) {
    PAGED_CODE();
    SetStopped(Context);
    WaitForEvent(&Context->SubmittedEvent);
    if (!IsIdle(Context) && Context->Pipe != NULL) {
        NTSTATUS status = AbortPipe(Context->Pipe);
        if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_MIDI, "MIDI pipe abort %!STATUS!", status);
    }
    WaitForEvent(&Context->IdleEvent);
}

_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::StopMidiPipe(MidiPipeContext* Context) {
    PAGED_CODE();
    QuiesceMidiPipe(Context);
    if (Context->Pipe != NULL) {
        NTSTATUS status = ResetPipe(Context->Pipe);
        if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_MIDI, "MIDI pipe reset %!STATUS!", status);
    }
    return STATUS_SUCCESS;
}

// The buffer goes only once no transfer can use it any more.
_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::CloseMidiPipe(MidiPipeContext* Context) {
    PAGED_CODE();
    QuiesceMidiPipe(Context);
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    PUCHAR buffer = Context->Buffer;
    Context->Buffer = NULL;
    Context->Pipe = NULL;
    KeReleaseSpinLock(&Context->Lock, irql);
    if (buffer != NULL) ExFreePoolWithTag(buffer, MSUA_POOL_TAG);
    return STATUS_SUCCESS;
}
#pragma code_seg()

_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::SubmitMidiIn(MidiPipeContext* Context, BOOLEAN FromCompletion) {
    KIRQL irql;
    NTSTATUS refusal = STATUS_SUCCESS;
    if (!ClaimMidiTransfer(Context, FromCompletion, &irql, &refusal)) return refusal;
    BeginSubmission(Context);
    KeReleaseSpinLock(&Context->Lock, irql);
    NTSTATUS status = SubmitTransfer(Context->Pipe, Context->Buffer, Context->BufferLength, USBD_TRANSFER_DIRECTION_IN,
                                     OnMidiInComplete, Context);
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDI IN submission %!STATUS!", status);
    EndSubmission(Context, status);
    return status;
}

_Use_decl_annotations_ VOID CUsbAudioDevice::OnMidiInComplete(NTSTATUS Status, ULONG BytesTransferred,
                                                              PVOID CallbackContext, ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    MidiPipeContext* context = static_cast<MidiPipeContext*>(CallbackContext);
    CMiniportMidi* owner = context->Owner;
    const ULONG bytes = BytesTransferred < context->BufferLength ? BytesTransferred : context->BufferLength;
    owner->RouteCapturePackets(context->Buffer, bytes);
    owner->NotifyPort();
    if (!NT_SUCCESS(Status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MIDI, "MIDI IN transfer %!STATUS!: the read loop ends", Status);
        SignalIdle(context);
        return;
    }
    owner->GetUsbDevice()->SubmitMidiIn(context, TRUE);
}

// FromCompletion: the caller is the completion of this pipe's transfer, whose
// claim on the buffer passes on; any other caller drains only an idle pipe.
_Use_decl_annotations_ NTSTATUS CUsbAudioDevice::DrainMidiOut(MidiPipeContext* Context, BOOLEAN FromCompletion) {
    KIRQL irql;
    NTSTATUS refusal = STATUS_SUCCESS;
    if (!ClaimMidiTransfer(Context, FromCompletion, &irql, &refusal)) return refusal;
    const USHORT bytes = Context->Owner->ReadRenderPackets(Context->Buffer, Context->BufferLength);
    if (bytes == 0) {
        KeSetEvent(&Context->IdleEvent, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&Context->Lock, irql);
        return STATUS_SUCCESS;
    }
    BeginSubmission(Context);
    KeReleaseSpinLock(&Context->Lock, irql);
    NTSTATUS status = SubmitTransfer(Context->Pipe, Context->Buffer, bytes, 0, OnMidiOutComplete, Context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MIDI, "MIDI OUT submission %!STATUS!: render ring dropped", status);
        Context->Owner->ResetRenderRing();
    }
    EndSubmission(Context, status);
    // Ring space freed: packets the streams hold for want of it go now.
    if (NT_SUCCESS(status)) Context->Owner->RequeueHeldPackets();
    return status;
}

_Use_decl_annotations_ VOID CUsbAudioDevice::OnMidiOutComplete(NTSTATUS Status, ULONG BytesTransferred,
                                                               PVOID CallbackContext, ULONG Frames) {
    UNREFERENCED_PARAMETER(BytesTransferred);
    UNREFERENCED_PARAMETER(Frames);
    MidiPipeContext* context = static_cast<MidiPipeContext*>(CallbackContext);
    if (NT_SUCCESS(Status)) {
        context->Owner->GetUsbDevice()->DrainMidiOut(context, TRUE);
        return;
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_MIDI, "MIDI OUT transfer %!STATUS!: render ring dropped", Status);
    context->Owner->ResetRenderRing();
    SignalIdle(context);
}
