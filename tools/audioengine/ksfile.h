// KS requests as a user-mode process makes them, sent through the I/O
// manager's user-request path: filter files opened on a device interface
// path, pin files opened relative to them, property requests with the
// caller's own buffers.
#pragma once

#include <simkm/iouser.h>

#include <ks.h>

#include <memory>
#include <string>
#include <vector>

namespace qtr5engine {

struct KsResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR bytes = 0;  // what the request reported
};

class KsFile {
public:
    ~KsFile();
    KsFile(const KsFile&) = delete;
    KsFile& operator=(const KsFile&) = delete;

    static NTSTATUS OpenPath(std::u16string_view path, std::unique_ptr<KsFile>* file);
    // A create relative to this file, named name.
    NTSTATUS OpenChild(std::u16string_view name, std::unique_ptr<KsFile>* file);
    // IOCTL_KS_PROPERTY, waited for.
    KsResult Property(const void* input, ULONG inputLength, void* value, ULONG valueLength);

private:
    explicit KsFile(std::shared_ptr<simkm::io::UserFile> file) : file_(std::move(file)) {}
    std::shared_ptr<simkm::io::UserFile> file_;
};

}  // namespace qtr5engine
