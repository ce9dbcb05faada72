// The file objects that PortCls's ports open (filters and pins), found by
// the dispatcher for every request on them. A port registers a file when
// it completes its create and forgets it at IRP_MJ_CLOSE.
#pragma once

#include "portcls_private.h"

#include <memory>

namespace simkm::portcls {

class PortFile {
public:
    virtual ~PortFile() = default;
    // Any request on the file but its create; completes the IRP.
    virtual NTSTATUS Dispatch(PIRP irp) = 0;
    // An IRP_MJ_CREATE whose RelatedFileObject is this file; completes the IRP.
    virtual NTSTATUS CreateChild(PIRP irp) = 0;
};

void RegisterPortFile(PFILE_OBJECT file, std::shared_ptr<PortFile> handler);
void ForgetPortFile(PFILE_OBJECT file);
// The handler of a file PortCls opened, or null.
std::shared_ptr<PortFile> FindPortFile(PFILE_OBJECT file);

}  // namespace simkm::portcls
