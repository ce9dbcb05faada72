// NTSTATUS to Win32 error, as the Win32 layer reports a kernel status.
#include <qtr5host/protocol.h>

#include <ntstatus.h>

namespace qtr5host {

// Unwraps a status that carries a Win32 error, and looks up the others in a fixed table. Several
// statuses share one error, so the result cannot be turned back into the status.
uint32_t Win32FromStatus(int32_t status) {
    // The upper half marks a wrapped Win32 error and the lower half is the error itself: a low
    // half of 5 returns 5. The cast to unsigned keeps the sign of a failure status out of the
    // comparison.
    if ((static_cast<uint32_t>(status) & 0xFFFF0000u) == kStatusFromWin32)
        return static_cast<uint32_t>(status) & 0xFFFF;
    switch (status) {
    case STATUS_SUCCESS:
        return 0;
    // Pending, like STATUS_TIMEOUT below, counts as a success status in NT terms yet gives a
    // nonzero error here. Callers cannot treat a nonzero result as proof of a failed status.
    case STATUS_PENDING:
        return 997;
    case STATUS_BUFFER_OVERFLOW:
        return 234;  // ERROR_MORE_DATA
    case STATUS_NO_MORE_ENTRIES:
        return 259;
    case STATUS_UNSUCCESSFUL:
        return 31;  // ERROR_GEN_FAILURE
    case STATUS_NOT_IMPLEMENTED:
        return 1;
    case STATUS_INVALID_HANDLE:
        return 6;
    case STATUS_INVALID_PARAMETER:
        return 87;
    case STATUS_NO_SUCH_DEVICE:
        return 2;
    case STATUS_NO_SUCH_FILE:
        return 2;
    case STATUS_INVALID_DEVICE_REQUEST:
        return 1;
    case STATUS_END_OF_FILE:
        return 38;
    case STATUS_NO_MEMORY:
        return 8;
    case STATUS_ACCESS_DENIED:
        return 5;
    case STATUS_BUFFER_TOO_SMALL:
        return 122;
    // The same answer as for an invalid handle.
    case STATUS_OBJECT_TYPE_MISMATCH:
        return 6;
    case STATUS_OBJECT_NAME_INVALID:
        return 123;
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return 2;
    case STATUS_OBJECT_NAME_COLLISION:
        return 183;
    case STATUS_OBJECT_PATH_INVALID:
        return 161;
    // A missing path stays distinct from a missing name, which gives 2.
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return 3;
    case STATUS_SHARING_VIOLATION:
        return 32;
    case STATUS_MUTANT_NOT_OWNED:
        return 288;
    case STATUS_SEMAPHORE_LIMIT_EXCEEDED:
        return 298;
    case STATUS_DELETE_PENDING:
        return 5;  // ERROR_ACCESS_DENIED, as Windows maps it
    case STATUS_DISK_FULL:
        return 112;  // ERROR_DISK_FULL
    case STATUS_INSUFFICIENT_RESOURCES:
        return 1450;
    case STATUS_DEVICE_NOT_CONNECTED:
        return 1167;
    case STATUS_IO_TIMEOUT:
        return 1460;
    case STATUS_NOT_SUPPORTED:
        return 50;
    case STATUS_CANCELLED:
        return 995;
    case STATUS_INVALID_DEVICE_STATE:
        return 5023;
    case STATUS_IO_DEVICE_ERROR:
        return 1117;
    case STATUS_DEVICE_NOT_READY:
        return 21;
    case STATUS_DEVICE_BUSY:
        return 170;
    case STATUS_NOT_FOUND:
        return 1168;
    case STATUS_DEVICE_REMOVED:
        return 1617;
    // Shares its error with STATUS_IO_TIMEOUT.
    case STATUS_TIMEOUT:
        return 1460;
    default:
        return 317;  // ERROR_MR_MID_NOT_FOUND: no mapping
    }
}

}  // namespace qtr5host
