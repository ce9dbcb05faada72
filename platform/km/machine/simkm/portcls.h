// Fault injection into the simulated PortCls, for tests (implemented with
// PortCls, in qtr5_portcls). Not for package code.
#pragma once

#include <simkm/machineonly.h>

#include <wdm.h>

namespace simkm::portcls {

// The next PcRegisterAdapterPowerManagement whose arguments are good answers
// status (a failure) and takes nothing of the adapter. Later calls succeed
// again.
void FailNextPowerRegistration(NTSTATUS status);
// The next WaveRT page allocation of any stream gives an MDL of only that
// many bytes (when fewer than asked), fails, or its mapping fails.
void ShortenNextPageAllocation(SIZE_T bytes);
void FailNextPageAllocation();
void FailNextPageMapping();
// Disarms what is still armed.
void ClearFaults();

}  // namespace simkm::portcls
