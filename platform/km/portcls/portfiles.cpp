#include "portfiles.h"

#include <map>

namespace simkm::portcls {

namespace {

struct FileTable {
    std::mutex lock;
    std::map<PFILE_OBJECT, std::shared_ptr<PortFile>> files;
};

FileTable& Files() {
    static FileTable* table = new FileTable;
    return *table;
}

}  // namespace

void RegisterPortFile(PFILE_OBJECT file, std::shared_ptr<PortFile> handler) {
    std::lock_guard<std::mutex> g(Files().lock);
    Files().files[file] = std::move(handler);
}

void ForgetPortFile(PFILE_OBJECT file) {
    std::shared_ptr<PortFile> gone;  // released outside the lock
    std::lock_guard<std::mutex> g(Files().lock);
    auto it = Files().files.find(file);
    if (it == Files().files.end()) return;
    gone = std::move(it->second);
    Files().files.erase(it);
}

std::shared_ptr<PortFile> FindPortFile(PFILE_OBJECT file) {
    if (!file) return nullptr;
    std::lock_guard<std::mutex> g(Files().lock);
    auto it = Files().files.find(file);
    return it == Files().files.end() ? nullptr : it->second;
}

}  // namespace simkm::portcls
