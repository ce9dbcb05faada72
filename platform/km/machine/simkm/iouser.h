// The I/O manager's user-request path, for the host: files opened on device
// interface paths and the requests user-mode processes send on them. Not for
// package code.
#pragma once

#include <simkm/machineonly.h>

#include <wdm.h>

#include <functional>
#include <memory>
#include <string_view>

namespace simkm::io {

class UserFile;

// Opens a device interface path ("\\?\..." as SetupAPI gives it, any case);
// the part after the interface path becomes the file object's name. Sends
// IRP_MJ_CREATE and answers its status. STATUS_OBJECT_NAME_NOT_FOUND when no
// enabled interface matches.
NTSTATUS OpenInterfacePath(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess,
                           std::shared_ptr<UserFile>* file);

// Opens name relative to an open file (as a KS pin is opened on its
// filter): the create goes to the related file's device with the related
// file object set; the related file object stays referenced until this file
// is closed.
NTSTATUS OpenRelative(const std::shared_ptr<UserFile>& related, std::u16string_view name, ACCESS_MASK access,
                      ULONG shareAccess, std::shared_ptr<UserFile>* file);

// The last handle to the file went: IRP_MJ_CLEANUP now, IRP_MJ_CLOSE once
// the last request on it has finished.
void CloseUserFile(const std::shared_ptr<UserFile>& file);

// Memory of a request, as the host has mapped it. Buffers stay valid until
// the completion callback ran.
struct UserBuffer {
    PVOID address = nullptr;
    ULONG length = 0;
};

// Runs once, on a worker thread at PASSIVE_LEVEL or on the caller's thread
// when the request completes inside Send.
using Completion = std::function<void(NTSTATUS status, ULONG_PTR information)>;

// Sends IRP_MJ_READ, IRP_MJ_WRITE or IRP_MJ_DEVICE_CONTROL with the buffer
// method the device or the control code asks for (buffered copies, an MDL
// over the output, or the addresses themselves), and answers a tag that
// names the request for Cancel.
uint64_t Send(const std::shared_ptr<UserFile>& file, UCHAR major, ULONG ioControlCode, UserBuffer input,
              UserBuffer output, LONGLONG byteOffset, uint64_t owner, Completion done);

// Cancels the pending requests of owner on the file (tag 0: all of them).
void Cancel(const std::shared_ptr<UserFile>& file, uint64_t owner, uint64_t tag);

// Whether the file's device is in D0 (a device the PnP manager does not
// know, such as a test's own, always is).
bool DevicePoweredOn(const std::shared_ptr<UserFile>& file);

}  // namespace simkm::io
