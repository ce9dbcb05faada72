// Kernel Streaming for user mode: what user-mode code of the package needs,
// the interface categories it enumerates.
#pragma once

#include <guiddef.h>
