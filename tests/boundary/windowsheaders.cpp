// The driver's own headers and the Windows headers build in a package target.
#include <wdm.h>

#include "adaptercommon.h"
