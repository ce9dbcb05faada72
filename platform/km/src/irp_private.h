// The machine's private record in front of every IRP from IoAllocateIrp.
#pragma once

#include "kernel_private.h"

#include <atomic>

namespace simkm::kernel {

enum class IrpState : int {
    WithOwner,  // allocated, or back with the driver that sent it
    Sent,       // in the hands of the drivers it was sent to
};

struct alignas(16) IrpRecord {
    std::atomic<IrpState> state{IrpState::WithOwner};
    CHAR sendLocation = 0;   // CurrentLocation when its owner sent it
    bool threaded = false;   // built by IoBuild*Request: the I/O manager finishes it
    ULONG outputLength = 0;  // buffered requests: bytes to copy back at most
};

inline IrpRecord* RecordOfIrp(PIRP irp) {
    if (!(irp->AllocationFlags & IRP_KERNEL_PACKET)) return nullptr;
    return reinterpret_cast<IrpRecord*>(irp) - 1;
}

// Final completion of a threaded IRP: copy back, set the caller's status
// block and event, release buffers, MDLs and the packet.
void FinishThreadedIrp(PIRP irp);
void FreeIrpPacket(PIRP irp);
// Drops pending-mark checks still waiting on the IRP's stack locations (the
// IRP is being freed or reinitialised without completing through them).
void ForgetIrpFrames(PIRP irp);

}  // namespace simkm::kernel
