/*
 * Wraps user-request files so that each KsFile closes its file when destroyed and each property
 * request returns its status and byte count together.
 */
#include "ksfile.h"

#include "ksclient.h"

namespace qtr5engine {

KsFile::~KsFile() { simkm::io::CloseUserFile(file_); }

NTSTATUS KsFile::OpenPath(std::u16string_view path, std::unique_ptr<KsFile>* file) {
    std::shared_ptr<simkm::io::UserFile> opened;
    NTSTATUS status = simkm::io::OpenInterfacePath(path, GENERIC_READ | GENERIC_WRITE, 0, &opened);
    // The constructor is private, which rules out std::make_unique. The caller's pointer is
    // replaced only on success.
    if (NT_SUCCESS(status)) file->reset(new KsFile(std::move(opened)));
    return status;
}

NTSTATUS KsFile::OpenChild(std::u16string_view name, std::unique_ptr<KsFile>* file) {
    std::shared_ptr<simkm::io::UserFile> opened;
    NTSTATUS status = simkm::io::OpenRelative(file_, name, GENERIC_READ | GENERIC_WRITE, 0, &opened);
    if (NT_SUCCESS(status)) file->reset(new KsFile(std::move(opened)));
    return status;
}

KsResult KsFile::Property(const void* input, ULONG inputLength, void* value, ULONG valueLength) {
    KsResult result;
    // The byte count is kept on failure too; DataRanges reads the needed size from it.
    result.status = ksclient::Control(file_, IOCTL_KS_PROPERTY, input, inputLength, value, valueLength, &result.bytes);
    return result;
}

}  // namespace qtr5engine
