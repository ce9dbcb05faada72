// The adapter's start-up and sample rate: the device properties that hold the
// clock sources, the values of the device's hardware key, and the trace
// helpers of the data-range intersection. The operations themselves are
// members of CAdapterCommon (adaptercommon_startup.cpp).
#pragma once

#include <ksmedia.h>
#include <wdm.h>

// Device properties of the audio function.
#include <clocksourceproperties.h>

// Values of the device's hardware key.
#define PUBLIC_SAMPLE_RATE_VALUE TEXT("PublicSampleRate")
#define DUMP_CAPTURE_VALUE TEXT("gDumpCapture")

// The rate a SuperSpeed or HighSpeed function starts with when none is stored.
#define DEFAULT_SAMPLE_RATE 44100

// The first 4 bytes of a value of the device's hardware key; Value is left
// as it was when the value is missing or shorter than 4 bytes.
_IRQL_requires_max_(PASSIVE_LEVEL) _Must_inspect_result_ NTSTATUS
    ReadDeviceRegistryDword(_In_ PDEVICE_OBJECT PhysicalDeviceObject, _In_ PCWSTR ValueName, _Out_ PULONG Value);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    WritePublicSampleRate(_In_ PDEVICE_OBJECT PhysicalDeviceObject, _In_ ULONG SampleRate);

// "gDumpCapture" 2: the WaveRT capture conversion passes every completed
// capture region here, which writes it to the trace as hex bytes.
VOID DumpCaptureBytes(_In_ const UCHAR* Bytes, _In_ ULONG Length);

// The fields of a wave format and of an audio data range, for the traces of
// the data-range intersection.
VOID TraceWaveFormat(_In_ const WAVEFORMATEX* Format);
VOID TraceAudioDataRange(_In_ const KSDATARANGE_AUDIO* Range);
