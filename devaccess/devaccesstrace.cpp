// The device access library's trace provider.
#include <windows.h>

#include "devaccesstrace.h"

WPP_DEFINE_PROVIDER();

VOID DevAccessInitTracing() { WPP_INIT_TRACING(); }

VOID DevAccessCleanupTracing() { WPP_CLEANUP(); }
