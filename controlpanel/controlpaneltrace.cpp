/*
 * Starts and ends WPP tracing for the control panel.
 */
#include "controlpaneltrace.h"

WPP_DEFINE_PROVIDER();

VOID ControlPanelInitTracing() { WPP_INIT_TRACING(TEXT("QTR5ASIOCPL")); }

VOID ControlPanelCleanupTracing() { WPP_CLEANUP(); }
