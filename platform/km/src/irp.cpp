// IRP packets: allocation with stack locations after the IRP, reuse, and the
// requests the I/O manager builds for drivers ("threaded" IRPs it finishes itself).
#include "irp_private.h"

#include <new>

using namespace simkm::kernel;
using simkm::verifier::Stop;

namespace {

// Builds, reinitialises, finishes and frees IRPs, each allocated as one pool block holding an
// IrpRecord, then the IRP, then its stack locations. The request builders go through
// AllocateThreaded, fill the next stack location, and attach a system buffer or a locked MDL
// depending on the transfer method. FinishThreadedIrp undoes that work after completion: it copies
// data back, reports status and releases everything through Discard. The record's state guards
// freeing and reuse while drivers hold the IRP, and its outputLength bounds the copy back.
constexpr ULONG kIrpTag = ' prI';           // "Irp "
constexpr ULONG kSystemBufferTag = 'fBoI';  // "IoBf"

PIRP AllocateThreaded(PDEVICE_OBJECT device, PIO_STATUS_BLOCK iosb, PKEVENT event) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) return NULL;
    // Only a default: the device-control and synchronous builders set the flag to true afterwards
    // even without an event, while asynchronous requests pass no event and keep false.
    RecordOfIrp(irp)->threaded = event != NULL;
    irp->Tail.Overlay.Thread = CurrentThread();
    irp->RequestorMode = KernelMode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    return irp;
}

// The caller must pass a bufferLength of at least inputLength, since the copy is not clamped.
// Length zero succeeds with SystemBuffer still NULL and no flags set, so Discard has nothing to
// free.
bool Buffer(PIRP irp, PVOID input, ULONG inputLength, ULONG bufferLength, bool copyBack) {
    if (bufferLength == 0) return true;
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, bufferLength, kSystemBufferTag);
    if (!buffer) return false;
    if (input && inputLength) memcpy(buffer, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (copyBack) irp->Flags |= IRP_INPUT_OPERATION;
    return true;
}

bool Lock(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation) {
    if (!buffer || length == 0) return true;
    // Passing the IRP makes IoAllocateMdl store the MDL in MdlAddress, where Discard later finds
    // it.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (!mdl) return false;
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

// Serves both failed builds and normal completion, so it relies on flags and the MDL list to tell
// how far the setup got.
void Discard(PIRP irp) {
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) ExFreePool(irp->AssociatedIrp.SystemBuffer);
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        // Read before IoFreeMdl releases the MDL that holds the link.
        PMDL next = mdl->Next;
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    FreeIrpPacket(irp);
}

PIRP BuildFsd(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PKEVENT event,
              PIO_STATUS_BLOCK iosb) {
    PIRP irp = AllocateThreaded(device, iosb, event);
    if (!irp) return NULL;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(major);
    // Other major functions carry no data here, so buffer, length and offset are ignored.
    if (major != IRP_MJ_READ && major != IRP_MJ_WRITE) return irp;
    bool read = major == IRP_MJ_READ;
    bool ok = true;
    if (device->Flags & DO_BUFFERED_IO) {
        ok = Buffer(irp, read ? NULL : buffer, read ? 0 : length, length, read);
        RecordOfIrp(irp)->outputLength = read ? length : 0;
    } else if (device->Flags & DO_DIRECT_IO) {
        // The access is the device's view of memory: a read request stores into the caller's
        // buffer and so needs write access.
        ok = Lock(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
    }
    if (!ok) {
        Discard(irp);
        return NULL;
    }
    irp->UserBuffer = buffer;
    // Also used for writes, because Parameters.Read and Parameters.Write have the same layout.
    sp->Parameters.Read.Length = length;
    sp->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
    return irp;
}

}  // namespace

namespace simkm::kernel {

void FreeIrpPacket(PIRP irp) {
    IrpRecord* record = RecordOfIrp(irp);
    ForgetIrpFrames(irp);
    irp->Type = 0;
    record->~IrpRecord();
    // The pool block starts at the record, not at the IRP, so the record's address is the one to
    // free.
    ExFreePoolWithTag(record, kIrpTag);
}

void FinishThreadedIrp(PIRP irp) {
    IrpRecord* record = RecordOfIrp(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // NT_ERROR excludes warnings, so a status such as STATUS_BUFFER_OVERFLOW still delivers its
    // partial data.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer) {
        ULONG_PTR count = irp->IoStatus.Information;
        // With Information 64 and outputLength 16, 16 bytes are copied, yet the caller's status
        // block still reports 64.
        if (count > record->outputLength) count = record->outputLength;
        if (count) memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, count);
    }
    if (irp->UserIosb) {
        irp->UserIosb->Information = irp->IoStatus.Information;
        irp->UserIosb->Status = status;
    }
    // Saved locally because Discard frees the IRP. The event is signalled last, since a woken
    // waiter may at once read the results or release the status block and buffer.
    PKEVENT event = irp->UserEvent;
    irp->UserEvent = NULL;
    irp->UserIosb = NULL;
    Discard(irp);
    if (event) KeSetEvent(event, 0, FALSE);
}

}  // namespace simkm::kernel

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    if (Irp->Type == IO_TYPE_IRP && Irp->Size == PacketSize && Irp->StackCount == StackSize) ForgetIrpFrames(Irp);
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // The IRP starts one past its last location. With StackSize 2, CurrentLocation is 3 and the
    // pointer is at index 2, so the next location, the first driver's, is index 1.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    if (StackSize < 0) return NULL;
    USHORT packetSize = IoSizeOfIrp(StackSize);
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(IrpRecord) + packetSize, kIrpTag);
    if (!memory) return NULL;
    auto* record = new (memory) IrpRecord();
    auto* irp = reinterpret_cast<PIRP>(record + 1);
    IoInitializeIrp(irp, packetSize, StackSize);
    // Must follow IoInitializeIrp, which zeroes the flags. RecordOfIrp returns null until
    // IRP_KERNEL_PACKET is set.
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE | IRP_KERNEL_PACKET | (ChargeQuota ? IRP_QUOTA_CHARGED : 0);
    return irp;
}

VOID IoFreeIrp(PIRP Irp) {
    if (Irp->Type != IO_TYPE_IRP)
        Stop(simkm::verifier::BadPoolCaller, "IoFreeIrp of %p, which is not an IRP (freed twice?)",
             static_cast<void*>(Irp));
    IrpRecord* record = RecordOfIrp(Irp);
    if (!record)
        Stop(simkm::verifier::BadPoolCaller, "IoFreeIrp of IRP %p, which did not come from IoAllocateIrp",
             static_cast<void*>(Irp));
    if (record->state.load() == IrpState::Sent)
        Stop(simkm::verifier::IrpFreedInUse, "IoFreeIrp of IRP %p while a driver it was sent to still holds it",
             static_cast<void*>(Irp));
    FreeIrpPacket(Irp);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    IrpRecord* record = RecordOfIrp(Irp);
    // An IRP without a record is accepted here, unlike in IoFreeIrp, and skips the state check.
    if (record && record->state.load() == IrpState::Sent)
        Stop(simkm::verifier::IrpFreedInUse, "IoReuseIrp of IRP %p while a driver it was sent to still holds it",
             static_cast<void*>(Irp));
    // Kept across the zeroing; without IRP_KERNEL_PACKET the record could no longer be found. The
    // record itself is left unchanged.
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateThreaded(DeviceObject, IoStatusBlock, Event);
    if (!irp) return NULL;
    RecordOfIrp(irp)->threaded = true;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    bool ok = true;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        // One buffer serves both directions. Input 8 and output 32 give 32 bytes, with the input
        // in the first 8 and up to 32 copied back.
        ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        ok = Buffer(irp, InputBuffer, InputBufferLength, length, OutputBufferLength != 0);
        RecordOfIrp(irp)->outputLength = OutputBufferLength;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        LOCK_OPERATION operation =
            METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
        // Input travels through the system buffer and is never copied back; only OutputBuffer is
        // locked, for reading under METHOD_IN_DIRECT. If locking fails, Discard still frees the
        // system buffer.
        ok = Buffer(irp, InputBuffer, InputBufferLength, InputBufferLength, false) &&
             Lock(irp, OutputBuffer, OutputBufferLength, operation);
        break;
    }
    default:
        // Neither buffer is copied or locked: the driver gets the caller's own pointers, with the
        // output one in UserBuffer.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        break;
    }
    if (!ok) {
        Discard(irp);
        return NULL;
    }
    irp->UserBuffer = OutputBuffer;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event, IoStatusBlock);
    if (irp) RecordOfIrp(irp)->threaded = true;
    return irp;
}

PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock) {
    return BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, NULL, IoStatusBlock);
}
