// Software tracing in the style of WPP: each deliverable has one trace provider
// (named by the build through WPP_PROVIDER_NAME), and traces carry a level (1 to 6)
// and an enable-flag bit. A disabled trace costs one compare. Providers are
// enabled by the environment variable QTR5_TRACE ("name:level:flags,...", "*" for
// every provider) and write to QTR5_TRACE_FILE, or to standard error.
#pragma once

#include <basetsd.h>

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5
#define TRACE_LEVEL_RESERVED6 6

typedef struct _WPP_PROVIDER {
    const char* Name;
    volatile UCHAR Level;  // highest level enabled, 0 when off
    volatile ULONG Flags;  // enabled flag bits
    volatile LONG Initialized;
} WPP_PROVIDER;

#ifndef WPP_PROVIDER_NAME
#define WPP_PROVIDER_NAME qtr5
#endif
#define WPP_PASTE2(a, b) a##b
#define WPP_PASTE(a, b) WPP_PASTE2(a, b)
#define WPP_STRINGIZE2(a) #a
#define WPP_STRINGIZE(a) WPP_STRINGIZE2(a)
#define WPP_GLOBAL_Control WPP_PASTE(WppControl_, WPP_PROVIDER_NAME)

extern WPP_PROVIDER WPP_GLOBAL_Control;

// Exactly one source file of a deliverable says WPP_DEFINE_PROVIDER().
#define WPP_DEFINE_PROVIDER() WPP_PROVIDER WPP_GLOBAL_Control = {WPP_STRINGIZE(WPP_PROVIDER_NAME), 0, 0, 0}

void WppInitTracing(WPP_PROVIDER* provider);
void WppCleanup(WPP_PROVIDER* provider);
void WppTraceMessage(WPP_PROVIDER* provider, UCHAR level, ULONG flags, const char* function, const char* format, ...);
void WppTraceMessageW(WPP_PROVIDER* provider, UCHAR level, ULONG flags, const char* function, const char16_t* format,
                      ...);

// Enables a provider by name (tests, tools); level 0 turns it off.
void WppEnableProvider(const char* name, UCHAR level, ULONG flags);

#define WPP_INIT_TRACING(...) WppInitTracing(&WPP_GLOBAL_Control)
#define WPP_CLEANUP(...) WppCleanup(&WPP_GLOBAL_Control)

#define WPP_LEVEL_FLAGS_ENABLED(level, flags) \
    (WPP_GLOBAL_Control.Level >= (level) && (WPP_GLOBAL_Control.Flags & (flags)) != 0)

// TraceEvents(level, flag, "format", ...): the format follows the platform's
// Windows printf semantics plus %!STATUS!, %!HRESULT! and %!GUID!.
#define TraceEvents(level, flags, ...)                                                                   \
    do {                                                                                                 \
        if (WPP_LEVEL_FLAGS_ENABLED(level, flags))                                                       \
            WppTraceMessage(&WPP_GLOBAL_Control, (UCHAR)(level), (ULONG)(flags), __func__, __VA_ARGS__); \
    } while (0)

#define TraceEventsW(level, flags, ...)                                                                   \
    do {                                                                                                  \
        if (WPP_LEVEL_FLAGS_ENABLED(level, flags))                                                        \
            WppTraceMessageW(&WPP_GLOBAL_Control, (UCHAR)(level), (ULONG)(flags), __func__, __VA_ARGS__); \
    } while (0)
