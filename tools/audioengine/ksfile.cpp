#include "ksfile.h"

#include <condition_variable>
#include <mutex>

namespace qtr5engine {

KsFile::~KsFile() { simkm::io::CloseUserFile(file_); }

NTSTATUS KsFile::OpenPath(std::u16string_view path, std::unique_ptr<KsFile>* file) {
    std::shared_ptr<simkm::io::UserFile> opened;
    NTSTATUS status = simkm::io::OpenInterfacePath(path, GENERIC_READ | GENERIC_WRITE, 0, &opened);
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
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        KsResult result;
    };
    auto wait = std::make_shared<Wait>();
    simkm::io::UserBuffer in{const_cast<void*>(input), inputLength};
    simkm::io::UserBuffer out{value, valueLength};
    simkm::io::Send(file_, IRP_MJ_DEVICE_CONTROL, IOCTL_KS_PROPERTY, in, out, 0, 0,
                    [wait](NTSTATUS status, ULONG_PTR information) {
                        std::lock_guard<std::mutex> g(wait->lock);
                        wait->result = {status, information};
                        wait->finished = true;
                        wait->done.notify_all();
                    });
    std::unique_lock<std::mutex> g(wait->lock);
    wait->done.wait(g, [&] { return wait->finished; });
    return wait->result;
}

}  // namespace qtr5engine
