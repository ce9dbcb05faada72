// The registry's store: an SQLite database in WAL mode in which every change
// is one transaction, committed before the change is answered. Each row
// carries a checksum of its own, because SQLite checks its structure but not
// the bytes of a value. Key paths and names are kept as created.
#pragma once

#include <ntdef.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "registry_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace simkm::registry {

class Database {
public:
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens file and reads it whole into records; null, with why, when it is
    // damaged in any way that shows (not a database, its structure, a row).
    static std::unique_ptr<Database> Open(const std::string& file, std::vector<FileRecord>* records, std::string* why);
    // Writes records into a new store, built under a temporary name and
    // renamed to file (which must not exist).
    static bool Create(const std::string& file, const std::vector<FileRecord>& records, std::string* why);

    // Each is one transaction: a failure leaves the store as it was and
    // answers STATUS_DISK_FULL or STATUS_REGISTRY_IO_FAILED, with Error().
    NTSTATUS AddKeys(const std::vector<std::u16string>& paths);
    NTSTATUS RemoveKey(const std::u16string& path);  // with its values
    NTSTATUS PutValue(const std::u16string& key, const Value& value);
    NTSTATUS RemoveValue(const std::u16string& key, const std::u16string& name);
    // Copies the log into the database, both synced.
    NTSTATUS Checkpoint();
    // Checkpoints and closes; later calls fail.
    NTSTATUS Close();
    const std::string& Error() const { return error_; }

private:
    enum Statement {
        kBegin,
        kCommit,
        kRollback,
        kInsertKey,
        kDeleteKeyValues,
        kDeleteKey,
        kPutValue,
        kDeleteValue,
        kStatements
    };

    explicit Database(sqlite3* db) : db_(db) {}
    bool Prepare(std::string* why);
    bool Check(std::string* why);
    bool Load(std::vector<FileRecord>* records, std::string* why);
    int Step(Statement which);
    int InsertKey(const std::u16string& path);
    int UpsertValue(const std::u16string& key, const Value& value);
    NTSTATUS InTransaction(const std::function<int()>& body);
    NTSTATUS Fail(int code);
    std::string Message(int code) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statements_[kStatements] = {};
    std::string error_;
};

// Opens the store, or restores it from the export: a damaged store (or a log
// left without its store) is kept aside and the export, when it reads whole,
// becomes the new store; with no store, the export (if any) is loaded, else
// the store starts empty. Each step taken is told to report. Null, with why,
// when neither reads.
std::unique_ptr<Database> OpenOrRestore(const std::string& store, const std::string& exportFile,
                                        std::vector<FileRecord>* records,
                                        const std::function<void(const std::string&)>& report, std::string* why);

// Renames a damaged store and its log to "<file>.damaged-N" (and "...-N-wal"),
// N the first number free, so an earlier one is never replaced. The name
// given, or empty with why.
std::string KeepAside(const std::string& file, std::string* why);

}  // namespace simkm::registry
