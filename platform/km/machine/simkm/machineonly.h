// Every header of the simulated machine and its hardware includes this one:
// the package is Windows code and must build without the simulation, so a
// package source that reaches for it stops the build here.
#pragma once

#ifdef QTR5_PACKAGE_CODE
#error "package code must not include the simulated machine's headers (simkm/, sim/)"
#endif
