// The one definition of the driver's trace provider.
#include "trace.h"

WPP_DEFINE_PROVIDER();
