// A package source that reaches for the simulated hardware.
#include <wdm.h>

#include "sim/qtr5unit.h"
