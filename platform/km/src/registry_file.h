// The registry's readable export: one block per persistent key with its
// values, in the style of a .reg file, that reads back exactly (the fallback
// when the store is damaged), and the files' safe write and read.
#pragma once

#include <simkm/registry.h>

#include <string>
#include <vector>

namespace simkm::registry {

struct FileRecord {
    std::u16string path;
    std::vector<Value> values;
};

std::string ExportRecords(const std::vector<FileRecord>& records);
// False, with why, unless every line reads and the closing line is there.
bool ImportRecords(const std::string& text, std::vector<FileRecord>* records, std::string* why);

// Writes a temporary file beside file (created new, never through a link),
// syncs it, renames it over file and syncs the folder. errno tells a failure.
bool WriteFileAtomically(const std::string& file, const std::string& contents);
// Makes a rename or creation in file's folder durable.
void SyncFolderOf(const std::string& file);
// Reads a regular file, never through a link; errno tells a failure.
bool ReadWholeFile(const std::string& file, std::string* contents);

}  // namespace simkm::registry
