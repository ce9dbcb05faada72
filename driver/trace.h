// The driver's trace provider and its enable-flag bits.
#pragma once

#include <wpptrace.h>

#define TRACE_USB 0x00000001         // USB transport
#define TRACE_AUDIOCLASS 0x00000002  // Audio Class model and entities
#define TRACE_ADAPTER 0x00000004     // adapter object, start-up, sample rate
#define TRACE_STREAM 0x00000008      // stream control, threads, rings
#define TRACE_WAVERT 0x00000010      // WaveRT miniport and stream
#define TRACE_MIDI 0x00000020        // MIDI miniport, stream and transport
#define TRACE_CLIENT 0x00000040      // private client path
#define TRACE_PNP 0x00000080         // driver entry, Plug and Play, power
