// A package source that reaches for the simulated machine's control surface.
#include <wdm.h>

#include <simkm/pool.h>
