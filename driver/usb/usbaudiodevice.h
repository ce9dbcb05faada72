// CUsbAudioDevice: the device's USB Audio Class model on top of the USB
// transport. It reads the AudioControl interface into a list of entities and
// the AudioStreaming interfaces into one record each (alternate settings,
// formats, data endpoints), selects the configuration, keeps the data pipes
// of the selected alternate settings, and carries the Audio Class requests.
// Audio Class 1.0 and 2.0 layouts are read, also under the vendor-specific
// interface class.
//
// Its members span these files:
//   usb/usbaudiodevice.cpp            parsing, configuration, class requests, volume and mute
//   usb/usbaudiodevice_clockrate.cpp  format-table lookups, rate checks, clock-rate control
//   usb/usbaudiodevice_streaming.cpp  alternate settings, stream formats, audio transfers
//   usb/usbaudiodevice_midi.cpp       the MIDI streaming interface and its bulk pipes
//   wavert/usbaudiodevice_filter.cpp  the WaveRT filter descriptor and format lists
#pragma once

#include "usb/audioclock.h"
#include "usb/audioentity.h"
#include "usb/audioterminal.h"
#include "usb/audiounit.h"
#include "usb/midipipecontext.h"
#include "usb/streamformatlist.h"
#include "usb/usbdevice.h"

#include <ksmedia.h>
#include <portcls.h>

// The vendor whose devices carry their audio interfaces under class 0xFF.
extern const USHORT VendorClassVendorId;

// One alternate setting of a streaming interface; each pointer points into the
// configuration descriptor and is NULL when the setting has no such descriptor.
struct AlternateSettingInfo {
    PUSB_INTERFACE_DESCRIPTOR Interface;
    PUSB_ENDPOINT_DESCRIPTOR DataEndpoint;
    PUCHAR General;          // class-specific AS_GENERAL
    PUCHAR FormatType;       // class-specific FORMAT_TYPE
    PUCHAR EndpointGeneral;  // class-specific EP_GENERAL of the data endpoint
};

// One AudioStreaming interface (non-paged pool, "USBA").
struct StreamingInterfaceRecord {
    StreamingInterfaceRecord* Next;
    UCHAR InterfaceNumber;
    BOOLEAN IsInput;  // capture: the data endpoint points to the host
    ULONG AlternateSettingCount;  // alternate setting 0 included
    ULONG CurrentAlternateSetting;
    AlternateSettingInfo* AlternateSettings;  // indexed by alternate-setting number
    CTerminal* Terminal;  // the streaming terminal named by alternate setting 1
    PUSBD_PIPE_INFORMATION DataPipe;  // of CurrentAlternateSetting; NULL without a data endpoint
    StreamFormatList Formats;
};

// Which family of format tables a bus speed uses.
enum FormatTableSpeed { FormatTableFullSpeed = 0, FormatTableHighSpeed = 1, FormatTableSuperSpeed = 2 };

class CUsbAudioDevice : public CUsbDevice {
public:
    CUsbAudioDevice();
    ~CUsbAudioDevice() override;

    VOID OnUrbComplete(NTSTATUS Status, PURB Urb, TransferContext* Context) override;
    // IsMidiFunction receives 1 for a MIDI function, else 0.
    virtual NTSTATUS Initialize(PDEVICE_OBJECT LowerDeviceObject, ULONG IrpCount, PULONG IsMidiFunction);
    // Every interface of the function at alternate setting 0.
    virtual NTSTATUS SelectConfiguration();
    virtual NTSTATUS EnumerateStreamingInterfaces();
    virtual NTSTATUS ParseStreamingInterface(StreamingInterfaceRecord* Record);

    NTSTATUS BuildEntityList();
    CAudioEntity* FindEntity(UCHAR EntityId);
    // One Audio Class request to an entity of the AudioControl interface. A
    // device-to-host answer shorter than wLength fails, unless BytesTransferred
    // is given to receive its length; bytes not answered are zero.
    NTSTATUS ClassRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR ControlSelector, UCHAR ChannelNumber,
                          UCHAR EntityId, USHORT wLength, PVOID Buffer, PULONG BytesTransferred = NULL);
    NTSTATUS ResolveDataPipes();

    // Volume in 1/256 dB, mute 0 or 1, of a feature unit.
    NTSTATUS SetVolume(CFeatureUnit* FeatureUnit, UCHAR Channel, SHORT Value);
    NTSTATUS GetVolume(CFeatureUnit* FeatureUnit, UCHAR Channel, SHORT* Value);
    NTSTATUS GetVolumeRange(CFeatureUnit* FeatureUnit, UCHAR Channel, SHORT* Minimum, SHORT* Maximum, USHORT* Resolution);
    NTSTATUS SetMute(CFeatureUnit* FeatureUnit, UCHAR Value);
    NTSTATUS GetMute(CFeatureUnit* FeatureUnit, UCHAR* Value);

    // Format tables and clock-rate control (usbaudiodevice_clockrate.cpp).
    NTSTATUS GetStreamFormatTable(BOOLEAN Capture, const KSDATARANGE_AUDIO** Rows, PULONG RowCount);
    NTSTATUS GetPinDataRanges(BOOLEAN Capture, const KSDATARANGE_AUDIO** Rows, PULONG RowCount);
    NTSTATUS CheckSampleRate(ULONG Rate);
    NTSTATUS GetSupportedRateRange(PULONG Lowest, PULONG Highest);
    NTSTATUS SelectClockSource(ULONG ClockSourceId, BOOLEAN Force);
    NTSTATUS SetClockFrequency(BOOLEAN Force);
    PUCHAR GetClockSelectorInputs(PULONG Count);

    // Alternate settings, stream formats and audio transfers (usbaudiodevice_streaming.cpp).
    NTSTATUS ChooseAlternateSetting(StreamingInterfaceRecord* Record, USHORT FormatTag, ULONG Channels, ULONG Bits,
                                    ULONG Rate, PULONG ChannelsOut, PULONG ContainerBitsOut,
                                    PULONG AlternateSettingOut);
    NTSTATUS IsFormatSupported(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                               PULONG ChannelsOut, PULONG ContainerBitsOut);
    NTSTATUS SetFormat(BOOLEAN Capture, USHORT FormatTag, ULONG Channels, ULONG Bits, ULONG Rate,
                       ULONG PacketsPerTransfer, PULONG ChannelsOut, PULONG ContainerBitsOut, PULONG TransferBytesOut);
    NTSTATUS SubmitPlaybackTransfer(PVOID Buffer, PMDL Mdl, ULONG Length, TransferCallback Callback,
                                    PVOID CallbackContext);
    NTSTATUS SubmitCaptureTransfer(PVOID Buffer, ULONG Length, TransferCallback Callback, PVOID CallbackContext);
    NTSTATUS MatchStreamFormat(BOOLEAN Capture, PULONG Channels, PULONG MinimumBits, PULONG MaximumBits,
                               PULONG MinimumRate, PULONG MaximumRate);

    // The WaveRT filter descriptor from the entity list, and the data ranges of
    // each streaming interface at the current rate (wavert/usbaudiodevice_filter.cpp).
    NTSTATUS BuildFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor);
    VOID FreeFilterDescriptor(PPCFILTER_DESCRIPTOR Descriptor);
    NTSTATUS BuildStreamFormatList(StreamingInterfaceRecord* Record);
    VOID FreeStreamFormatList(StreamingInterfaceRecord* Record);
    // The KS node type of a USB terminal type, or NULL.
    const GUID* GetTerminalNodeType(USHORT TerminalType);

    // The MIDI function (usbaudiodevice_midi.cpp): its interface, recognised
    // before the AudioControl interface, and the bulk pipes of its event
    // packets. Open, start, stop and close run at PASSIVE_LEVEL under the
    // miniport's mutex of the pipe's direction; stop and close return once no
    // transfer of the pipe is in flight.
    _Must_inspect_result_ NTSTATUS ParseMidiStreamingInterface();
    static VOID InitializeMidiPipe(_Out_ MidiPipeContext* Context, _In_ CMiniportMidi* Owner, _In_ BOOLEAN IsIn);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS OpenMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StartMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StopMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CloseMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SubmitMidiIn(_Inout_ MidiPipeContext* Context, _In_ BOOLEAN FromCompletion = FALSE);
    // Sends what the render ring holds when the pipe runs and no transfer is
    // in flight (or the caller is the completion of the one in flight).
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS DrainMidiOut(_Inout_ MidiPipeContext* Context, _In_ BOOLEAN FromCompletion = FALSE);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    static VOID OnMidiInComplete(_In_ NTSTATUS Status, _In_ ULONG BytesTransferred, _In_ PVOID CallbackContext,
                                 _In_ ULONG Frames);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    static VOID OnMidiOutComplete(_In_ NTSTATUS Status, _In_ ULONG BytesTransferred, _In_ PVOID CallbackContext,
                                  _In_ ULONG Frames);

    BOOLEAN IsAudioClass20() const { return m_IsAudioClass20; }
    PUSB_INTERFACE_DESCRIPTOR GetAcInterface() const { return m_AcInterface; }
    CAudioEntity* GetEntities() const { return m_Entities; }
    ULONG GetStreamingInterfaceCount() const { return m_StreamingInterfaceCount; }
    StreamingInterfaceRecord* GetStreamingInterfaces() const { return m_StreamingInterfaces; }
    StreamingInterfaceRecord* GetPlaybackInterface() const { return m_PlaybackInterface; }
    PUSB_INTERFACE_DESCRIPTOR GetMidiInterface() const { return m_MidiInterface; }
    PUSB_ENDPOINT_DESCRIPTOR GetMidiInEndpoint() const { return m_MidiInEndpoint; }
    PUSB_ENDPOINT_DESCRIPTOR GetMidiOutEndpoint() const { return m_MidiOutEndpoint; }
    ULONG GetMidiInJackCount() const { return m_MidiInJackCount; }
    ULONG GetMidiOutJackCount() const { return m_MidiOutJackCount; }
    StreamingInterfaceRecord* GetCaptureInterface() const { return m_CaptureInterface; }
    ULONG GetSampleRate() const { return m_SampleRate; }
    VOID SetSampleRate(ULONG Rate) { m_SampleRate = Rate; }
    FormatTableSpeed GetFormatTableSpeed() const;

protected:
    BOOLEAN m_IsAudioClass20;
    PUSB_INTERFACE_DESCRIPTOR m_AcInterface;
    PUCHAR m_AcHeader;
    CAudioEntity* m_Entities;
    ULONG m_StreamingInterfaceCount;
    StreamingInterfaceRecord* m_StreamingInterfaces;
    StreamingInterfaceRecord* m_PlaybackInterface;
    StreamingInterfaceRecord* m_CaptureInterface;
    ULONG m_SampleRate;
    PUSB_INTERFACE_DESCRIPTOR m_MidiInterface;
    PUSB_ENDPOINT_DESCRIPTOR m_MidiInEndpoint;
    PUSB_ENDPOINT_DESCRIPTOR m_MidiOutEndpoint;
    ULONG m_MidiOutJackCount;
    ULONG m_MidiInJackCount;

private:
    UCHAR AudioInterfaceClass() const;
    PUCHAR ConfigurationEnd() const;
    PUCHAR NextInterfaceOrEnd(PUCHAR After) const;
    NTSTATUS CheckDescriptorChain() const;
    NTSTATUS ParseMidiStreamingBlock(_In_ PUSB_INTERFACE_DESCRIPTOR Midi);
    NTSTATUS CountMidiJacks(_In_ PUCHAR Start, _In_ PUCHAR BlockEnd);
    NTSTATUS FindMidiEndpoints(_In_ PUCHAR Header, _In_ PUCHAR BlockEnd, _In_ PUCHAR InterfaceEnd);
    _IRQL_requires_(PASSIVE_LEVEL) VOID QuiesceMidiPipe(_Inout_ MidiPipeContext* Context);
    NTSTATUS FindAudioControlHeader();
    NTSTATUS AssignStreamingTerminals();
    CAudioEntity* CreateEntity(PUCHAR Descriptor, NTSTATUS* Status);
    NTSTATUS ParseAlternateSetting(StreamingInterfaceRecord* Record, ULONG Alternate);
    NTSTATUS FindDataEndpoint(AlternateSettingInfo* Setting, PUCHAR End);
    NTSTATUS CheckStreamingDescriptors(const AlternateSettingInfo* Setting) const;
    VOID FreeStreamingInterfaces();
    VOID BoundIsochronousInterval(PUSBD_PIPE_INFORMATION Pipe);
    CClock* StreamingTerminalClock();

    // usbaudiodevice_streaming.cpp
    BOOLEAN PassesFormatFilter(StreamingInterfaceRecord* Record, ULONG Alternate, USHORT FormatTag, ULONG Rate,
                               PULONG SettingChannels, PULONG SettingBits, PULONG ContainerBits);
    BOOLEAN PassesUac1RateFilter(StreamingInterfaceRecord* Record, ULONG Alternate, ULONG Rate);
    BOOLEAN EndpointRunsAt(StreamingInterfaceRecord* Record, ULONG Alternate, ULONG Rate);
};
