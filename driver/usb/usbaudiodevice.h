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
    BOOLEAN IsInput;              // capture: the data endpoint points to the host
    ULONG AlternateSettingCount;  // alternate setting 0 included
    ULONG CurrentAlternateSetting;
    AlternateSettingInfo* AlternateSettings;  // indexed by alternate-setting number
    CTerminal* Terminal;                      // the streaming terminal named by alternate setting 1
    PUSBD_PIPE_INFORMATION DataPipe;          // of CurrentAlternateSetting; NULL without a data endpoint
    StreamFormatList Formats;
};

// Which family of format tables a bus speed uses.
enum FormatTableSpeed { FormatTableFullSpeed = 0, FormatTableHighSpeed = 1, FormatTableSuperSpeed = 2 };

class CUsbAudioDevice : public CUsbDevice {
public:
    CUsbAudioDevice();
    ~CUsbAudioDevice() override;

    _IRQL_requires_max_(DISPATCH_LEVEL) VOID
        OnUrbComplete(_In_ NTSTATUS Status, _In_ PURB Urb, _Inout_ TransferContext* Context) override;
    // IsMidiFunction receives 1 for a MIDI function, else 0.
    _Must_inspect_result_ virtual NTSTATUS Initialize(_In_ PDEVICE_OBJECT LowerDeviceObject, _In_ ULONG IrpCount,
                                                      _Out_ PULONG IsMidiFunction);
    // Every interface of the function at alternate setting 0.
    _Must_inspect_result_ virtual NTSTATUS SelectConfiguration();
    virtual NTSTATUS EnumerateStreamingInterfaces();
    _Must_inspect_result_ virtual NTSTATUS ParseStreamingInterface(_Inout_ StreamingInterfaceRecord* Record);

    _Must_inspect_result_ NTSTATUS BuildEntityList();
    CAudioEntity* FindEntity(_In_ UCHAR EntityId);
    // One Audio Class request to an entity of the AudioControl interface. A
    // device-to-host answer shorter than wLength fails, unless BytesTransferred
    // is given to receive its length; bytes not answered are zero.
    NTSTATUS ClassRequest(_In_ UCHAR bmRequestType, _In_ UCHAR bRequest, _In_ UCHAR ControlSelector,
                          _In_ UCHAR ChannelNumber, _In_ UCHAR EntityId, _In_ USHORT wLength,
                          _Inout_updates_bytes_(wLength) PVOID Buffer, _Out_opt_ PULONG BytesTransferred = NULL);
    NTSTATUS ResolveDataPipes();

    // Volume in 1/256 dB, mute 0 or 1, of a feature unit.
    NTSTATUS SetVolume(_In_ CFeatureUnit* FeatureUnit, _In_ UCHAR Channel, _In_ SHORT Value);
    NTSTATUS GetVolume(_In_ CFeatureUnit* FeatureUnit, _In_ UCHAR Channel, _Out_ SHORT* Value);
    NTSTATUS GetVolumeRange(_In_ CFeatureUnit* FeatureUnit, _In_ UCHAR Channel, _Out_ SHORT* Minimum,
                            _Out_ SHORT* Maximum, _Out_ USHORT* Resolution);
    NTSTATUS SetMute(_In_ CFeatureUnit* FeatureUnit, _In_ UCHAR Value);
    NTSTATUS GetMute(_In_ CFeatureUnit* FeatureUnit, _Out_ UCHAR* Value);

    // Format tables and clock-rate control (usbaudiodevice_clockrate.cpp).
    NTSTATUS GetStreamFormatTable(_In_ BOOLEAN Capture, _Out_ const KSDATARANGE_AUDIO** Rows, _Out_ PULONG RowCount);
    NTSTATUS GetPinDataRanges(_In_ BOOLEAN Capture, _Out_ const KSDATARANGE_AUDIO** Rows, _Out_ PULONG RowCount);
    NTSTATUS CheckSampleRate(_In_ ULONG Rate);
    NTSTATUS GetSupportedRateRange(_Out_ PULONG Lowest, _Out_ PULONG Highest);
    _Must_inspect_result_ NTSTATUS SelectClockSource(_In_ ULONG ClockSourceId, _In_ BOOLEAN Force);
    _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SetClockFrequency(_In_ BOOLEAN Force);
    PUCHAR GetClockSelectorInputs(_Out_ PULONG Count);

    // Alternate settings, stream formats and audio transfers (usbaudiodevice_streaming.cpp).
    NTSTATUS ChooseAlternateSetting(_In_ StreamingInterfaceRecord* Record, _In_ USHORT FormatTag, _In_ ULONG Channels,
                                    _In_ ULONG Bits, _In_ ULONG Rate, _Out_ PULONG ChannelsOut,
                                    _Out_ PULONG ContainerBitsOut, _Out_ PULONG AlternateSettingOut);
    NTSTATUS IsFormatSupported(_In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels, _In_ ULONG Bits,
                               _In_ ULONG Rate, _Out_ PULONG ChannelsOut, _Out_ PULONG ContainerBitsOut);
    _IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
        SetFormat(_In_ BOOLEAN Capture, _In_ USHORT FormatTag, _In_ ULONG Channels, _In_ ULONG Bits, _In_ ULONG Rate,
                  _In_ ULONG PacketsPerTransfer, _Out_ PULONG ChannelsOut, _Out_ PULONG ContainerBitsOut,
                  _Out_ PULONG TransferBytesOut);
    _Must_inspect_result_ NTSTATUS SubmitPlaybackTransfer(_In_reads_bytes_(Length) PVOID Buffer, _In_opt_ PMDL Mdl,
                                                          _In_ ULONG Length, _In_ TransferCallback Callback,
                                                          _In_opt_ PVOID CallbackContext);
    _Must_inspect_result_ NTSTATUS SubmitCaptureTransfer(_Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                                                         _In_ TransferCallback Callback,
                                                         _In_opt_ PVOID CallbackContext);
    NTSTATUS MatchStreamFormat(_In_ BOOLEAN Capture, _Out_ PULONG Channels, _Out_ PULONG MinimumBits,
                               _Out_ PULONG MaximumBits, _Out_ PULONG MinimumRate, _Out_ PULONG MaximumRate);

    // The WaveRT filter descriptor from the entity list, and the data ranges of
    // each streaming interface at the current rate (wavert/usbaudiodevice_filter.cpp).
    _Must_inspect_result_ NTSTATUS BuildFilterDescriptor(_Out_ PPCFILTER_DESCRIPTOR Descriptor);
    VOID FreeFilterDescriptor(_Inout_ PPCFILTER_DESCRIPTOR Descriptor);
    _Must_inspect_result_ NTSTATUS BuildStreamFormatList(_Inout_ StreamingInterfaceRecord* Record);
    VOID FreeStreamFormatList(_Inout_ StreamingInterfaceRecord* Record);
    // The KS node type of a USB terminal type, or NULL.
    const GUID* GetTerminalNodeType(_In_ USHORT TerminalType);

    // The MIDI function (usbaudiodevice_midi.cpp): its interface, recognised
    // before the AudioControl interface, and the bulk pipes of its event
    // packets. Open, start, stop and close run at PASSIVE_LEVEL under the
    // miniport's mutex of the pipe's direction; stop and close return once no
    // transfer of the pipe is in flight.
    _IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS ParseMidiStreamingInterface();
    static VOID InitializeMidiPipe(_Out_ MidiPipeContext* Context, _In_ CMiniportMidi* Owner, _In_ BOOLEAN IsIn);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS OpenMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StartMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS StopMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CloseMidiPipe(_Inout_ MidiPipeContext* Context);
    _IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
        SubmitMidiIn(_Inout_ MidiPipeContext* Context, _In_ BOOLEAN FromCompletion = FALSE);
    // Sends what the render ring holds when the pipe runs and no transfer is
    // in flight (or the caller is the completion of the one in flight).
    _IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
        DrainMidiOut(_Inout_ MidiPipeContext* Context, _In_ BOOLEAN FromCompletion = FALSE);
    _IRQL_requires_max_(DISPATCH_LEVEL) static VOID OnMidiInComplete(_In_ NTSTATUS Status, _In_ ULONG BytesTransferred,
                                                                     _In_ PVOID CallbackContext, _In_ ULONG Frames);
    _IRQL_requires_max_(DISPATCH_LEVEL) static VOID OnMidiOutComplete(_In_ NTSTATUS Status, _In_ ULONG BytesTransferred,
                                                                      _In_ PVOID CallbackContext, _In_ ULONG Frames);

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
    VOID SetSampleRate(_In_ ULONG Rate) { m_SampleRate = Rate; }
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
    PUCHAR NextInterfaceOrEnd(_In_ PUCHAR After) const;
    NTSTATUS CheckDescriptorChain() const;
    _Must_inspect_result_ NTSTATUS ParseMidiStreamingBlock(_In_ PUSB_INTERFACE_DESCRIPTOR Midi);
    NTSTATUS CountMidiJacks(_In_ PUCHAR Start, _In_ PUCHAR BlockEnd);
    _Must_inspect_result_ NTSTATUS FindMidiEndpoints(_In_ PUCHAR Header, _In_ PUCHAR BlockEnd,
                                                     _In_ PUCHAR InterfaceEnd);
    _IRQL_requires_(PASSIVE_LEVEL) VOID QuiesceMidiPipe(_Inout_ MidiPipeContext* Context);
    _Must_inspect_result_ NTSTATUS FindAudioControlHeader();
    NTSTATUS AssignStreamingTerminals();
    CAudioEntity* CreateEntity(_In_ PUCHAR Descriptor, _Out_ NTSTATUS* Status);
    _Must_inspect_result_ NTSTATUS ParseAlternateSetting(_Inout_ StreamingInterfaceRecord* Record,
                                                         _In_ ULONG Alternate);
    _Must_inspect_result_ NTSTATUS FindDataEndpoint(_In_ AlternateSettingInfo* Setting, _In_ PUCHAR End);
    NTSTATUS CheckStreamingDescriptors(_In_ const AlternateSettingInfo* Setting) const;
    VOID FreeStreamingInterfaces();
    NTSTATUS ResolveDataPipe(_Inout_ StreamingInterfaceRecord* Record);
    VOID BoundIsochronousInterval(_In_ PUSBD_PIPE_INFORMATION Pipe);
    CClock* StreamingTerminalClock();

    // usbaudiodevice_streaming.cpp
    BOOLEAN PassesFormatFilter(_In_ StreamingInterfaceRecord* Record, _In_ ULONG Alternate, _In_ USHORT FormatTag,
                               _In_ ULONG Rate, _Out_ PULONG SettingChannels, _Out_ PULONG SettingBits,
                               _Out_ PULONG ContainerBits);
    BOOLEAN PassesUac1RateFilter(_In_ StreamingInterfaceRecord* Record, _In_ ULONG Alternate, _In_ ULONG Rate);
    BOOLEAN EndpointRunsAt(_In_ StreamingInterfaceRecord* Record, _In_ ULONG Alternate, _In_ ULONG Rate);
};
