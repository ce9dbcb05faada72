// The registry's file: one record per persistent key with its values, in a
// line-based text that survives any key or value name, and the safe write
// (temporary file, fsync, rename, fsync of the folder).
#pragma once

#include <simkm/registry.h>

#include <string>
#include <vector>

namespace simkm::registry {

struct FileRecord {
    std::u16string path;
    std::vector<Value> values;
};

std::string EncodeRecords(const std::vector<FileRecord>& records);
bool DecodeRecords(const std::string& text, std::vector<FileRecord>* records);
std::string ExportRecords(const std::vector<FileRecord>& records);

bool WriteFileAtomically(const std::string& file, const std::string& contents);
bool ReadWholeFile(const std::string& file, std::string* contents);

}  // namespace simkm::registry
