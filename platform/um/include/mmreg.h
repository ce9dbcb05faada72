// Wave format tags and structures: one definition for kernel and user mode.
#pragma once

#include "../../km/include/mmreg.h"
