// PcNewPort and PcNewMiniport: the port classes PortCls offers.
#include "portcls_private.h"

using namespace simkm::portcls;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (!OutPort) return STATUS_INVALID_PARAMETER;
    *OutPort = NULL;
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWaveRT)) return NewPortWaveRT(OutPort);
    if (IsEqualGUIDAligned(ClassId, CLSID_PortMidi)) return NewPortMidi(OutPort);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId) {
    UNREFERENCED_PARAMETER(ClassId);
    if (!OutMiniport) return STATUS_INVALID_PARAMETER;
    *OutMiniport = NULL;
    return STATUS_NOT_SUPPORTED;  // drivers bring their own miniports
}
