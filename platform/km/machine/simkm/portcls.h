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
// Disarms what is still armed.
void ClearFaults();

}  // namespace simkm::portcls
