// The registry's SQLite store: schema, checks at open, one transaction per
// change, and the way back from a damaged store.
#include "registry_database.h"

#include <wdm.h>

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

namespace simkm::registry {

namespace {

constexpr int kApplicationId = 0x51545235;  // "QTR5"
// Check wants an exact match, so a store with another number is refused, and OpenOrRestore then
// treats it as damaged.
constexpr int kSchemaVersion = 1;

// Paths and names are BLOBs, so they compare byte by byte and two spellings that differ in case
// are two rows. No foreign key ties vals to keys: RemoveKey has to delete from both. Both tables
// keep their rowid, which Load sorts by.
constexpr const char* kSchema =
    "CREATE TABLE keys(path BLOB PRIMARY KEY NOT NULL, sum INTEGER NOT NULL);"
    "CREATE TABLE vals(key BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " sum INTEGER NOT NULL, PRIMARY KEY(key, name));";

// Statement indexes this array, so the order here must be the enum's; the assertion in Prepare
// compares just the count. BEGIN IMMEDIATE takes the write lock at once, so a busy store fails
// before a body has run. Adding a key that exists does nothing and succeeds; putting a value that
// exists updates its row in place, which keeps its rowid and so its place in Load's order.
constexpr const char* kStatementText[] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO keys(path, sum) VALUES(?1, ?2) ON CONFLICT(path) DO NOTHING",
    "DELETE FROM vals WHERE key = ?1",
    "DELETE FROM keys WHERE path = ?1",
    ("INSERT INTO vals(key, name, type, data, sum) VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, name) DO UPDATE"
     " SET type = excluded.type, data = excluded.data, sum = excluded.sum"),
    "DELETE FROM vals WHERE key = ?1 AND name = ?2",
};

// FNV-1a over length-prefixed fields.
class Checksum {
public:
    explicit Checksum(char kind) { Add(&kind, 1); }
    // The length in front keeps neighbouring fields apart: without it "ab" then "c" would hash as
    // "a" then "bc" does. Stored sums depend on this layout, so a change to it makes existing rows
    // fail in Load.
    Checksum& Field(const void* data, size_t size) {
        uint64_t length = size;
        Add(&length, sizeof length);
        Add(data, size);
        return *this;
    }
    Checksum& Field(const std::u16string& text) { return Field(text.data(), text.size() * sizeof(char16_t)); }
    sqlite3_int64 Value() const { return static_cast<sqlite3_int64>(hash_); }

private:
    void Add(const void* data, size_t size) {
        auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ull;
    }
    uint64_t hash_ = 0xcbf29ce484222325ull;
};

sqlite3_int64 KeySum(const std::u16string& path) { return Checksum('k').Field(path).Value(); }

// The key is part of the sum, so a row that ends up under another key no longer matches. The type
// is hashed as the bytes of v.type, which is why Load narrows the column before it checks.
sqlite3_int64 ValueSum(const std::u16string& key, const Value& v) {
    return Checksum('v')
        .Field(key)
        .Field(v.name)
        .Field(&v.type, sizeof v.type)
        .Field(v.data.data(), v.data.size())
        .Value();
}

void BindBlob(sqlite3_stmt* statement, int index, const void* data, size_t size) {
    // A null pointer would bind NULL, not an empty blob.
    sqlite3_bind_blob64(statement, index, size ? data : "", size, SQLITE_TRANSIENT);
}

void BindText(sqlite3_stmt* statement, int index, const std::u16string& text) {
    BindBlob(statement, index, text.data(), text.size() * sizeof(char16_t));
}

bool ColumnText(sqlite3_stmt* statement, int column, std::u16string* text) {
    if (sqlite3_column_type(statement, column) != SQLITE_BLOB) return false;
    int size = sqlite3_column_bytes(statement, column);
    if (size % 2) return false;
    text->assign(static_cast<size_t>(size / 2), u'\0');
    if (size) memcpy(text->data(), sqlite3_column_blob(statement, column), static_cast<size_t>(size));
    return true;
}

bool ColumnBytes(sqlite3_stmt* statement, int column, std::vector<UCHAR>* data) {
    if (sqlite3_column_type(statement, column) != SQLITE_BLOB) return false;
    int size = sqlite3_column_bytes(statement, column);
    auto* bytes = static_cast<const UCHAR*>(sqlite3_column_blob(statement, column));
    data->assign(bytes, bytes + size);
    return true;
}

// SQLite lets a column hold another type than the declared one and would convert it on reading:
// the text 'abc' would come out as 0. Asking for the stored type first turns that into a failed
// row.
bool ColumnInteger(sqlite3_stmt* statement, int column, sqlite3_int64* value) {
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) return false;
    *value = sqlite3_column_int64(statement, column);
    return true;
}

// The one integer or text answer of a pragma; false when it does not run.
bool Pragma(sqlite3* db, const char* text, std::string* answer, int* code) {
    sqlite3_stmt* statement = nullptr;
    *code = sqlite3_prepare_v2(db, text, -1, &statement, nullptr);
    if (*code == SQLITE_OK) *code = sqlite3_step(statement);
    bool ok = *code == SQLITE_ROW;
    if (ok) {
        const unsigned char* column = sqlite3_column_text(statement, 0);
        answer->assign(column ? reinterpret_cast<const char*>(column) : "");
    }
    sqlite3_finalize(statement);
    return ok;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A rename that never replaces what has the new name. Where the file system
// cannot promise that, the host's lock on the folder keeps other hosts out.
bool RenameToNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL is what a file system without RENAME_NOREPLACE answers. Any other error, EEXIST among
    // them, goes to the caller, and KeepAside looks for it in errno.
    if (errno != EINVAL) return false;
    if (Exists(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string SystemError(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

Database::~Database() { Close(); }

// With a connection the text is that of its latest failed call, and code serves only when there is
// none. So ask before the next call on db_ replaces the error.
std::string Database::Message(int code) const {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    int system = db_ ? sqlite3_system_errno(db_) : 0;
    if (system) text += std::string(" (") + strerror(system) + ")";
    return text;
}

NTSTATUS Database::Fail(int code) {
    error_ = Message(code);
    return (code & 0xFF) == SQLITE_FULL ? STATUS_DISK_FULL : STATUS_REGISTRY_IO_FAILED;
}

// The tables must exist by now, because SQLite resolves their names when it prepares. After a
// failure the statements already made stay in statements_ for Close to finalize.
bool Database::Prepare(std::string* why) {
    static_assert(std::size(kStatementText) == kStatements);
    for (int i = 0; i < kStatements; ++i) {
        int code = sqlite3_prepare_v3(db_, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i], nullptr);
        if (code != SQLITE_OK) {
            *why = Message(code);
            return false;
        }
    }
    return true;
}

int Database::Step(Statement which) {
    sqlite3_stmt* statement = statements_[which];
    // Close leaves the pointers null, so a change asked for afterwards ends here and fails instead
    // of using a freed statement.
    if (!statement) return SQLITE_MISUSE;
    int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return code;
}

int Database::InsertKey(const std::u16string& path) {
    BindText(statements_[kInsertKey], 1, path);
    sqlite3_bind_int64(statements_[kInsertKey], 2, KeySum(path));
    return Step(kInsertKey);
}

int Database::UpsertValue(const std::u16string& key, const Value& value) {
    sqlite3_stmt* statement = statements_[kPutValue];
    BindText(statement, 1, key);
    BindText(statement, 2, value.name);
    sqlite3_bind_int64(statement, 3, value.type);
    BindBlob(statement, 4, value.data.data(), value.data.size());
    sqlite3_bind_int64(statement, 5, ValueSum(key, value));
    return Step(kPutValue);
}

// Success is SQLITE_DONE throughout: the body must return it for the commit to run, and SQLITE_OK
// from a body would count as a failure.
NTSTATUS Database::InTransaction(const std::function<int()>& body) {
    int code = Step(kBegin);
    if (code == SQLITE_DONE) code = body();
    if (code == SQLITE_DONE) code = Step(kCommit);
    if (code == SQLITE_DONE) return STATUS_SUCCESS;
    // The message is taken before the rollback, which would replace the connection's error.
    NTSTATUS status = Fail(code);
    // SQLite ends the transaction itself on some errors, and a failed BEGIN never opened one;
    // autocommit is then on and there is nothing to roll back. A transaction left open would make
    // the next BEGIN fail.
    if (db_ && !sqlite3_get_autocommit(db_)) Step(kRollback);
    return status;
}

NTSTATUS Database::AddKeys(const std::vector<std::u16string>& paths) {
    return InTransaction([&] {
        // Starting at SQLITE_DONE makes an empty list a success. If the second of three paths
        // fails, the loop stops and the rollback takes the first away too.
        int code = SQLITE_DONE;
        for (size_t i = 0; i < paths.size() && code == SQLITE_DONE; ++i) code = InsertKey(paths[i]);
        return code;
    });
}

// Removes just this path: rows of keys below it stay. Deleting no row is also SQLITE_DONE, so an
// unknown path succeeds.
NTSTATUS Database::RemoveKey(const std::u16string& path) {
    return InTransaction([&] {
        BindText(statements_[kDeleteKeyValues], 1, path);
        int code = Step(kDeleteKeyValues);
        if (code != SQLITE_DONE) return code;
        BindText(statements_[kDeleteKey], 1, path);
        return Step(kDeleteKey);
    });
}

NTSTATUS Database::PutValue(const std::u16string& key, const Value& value) {
    return InTransaction([&] { return UpsertValue(key, value); });
}

NTSTATUS Database::RemoveValue(const std::u16string& key, const std::u16string& name) {
    return InTransaction([&] {
        BindText(statements_[kDeleteValue], 1, key);
        BindText(statements_[kDeleteValue], 2, name);
        return Step(kDeleteValue);
    });
}

NTSTATUS Database::Checkpoint() {
    if (!db_) return Fail(SQLITE_MISUSE);
    int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    return code == SQLITE_OK ? STATUS_SUCCESS : Fail(code);
}

NTSTATUS Database::Close() {
    if (!db_) return STATUS_SUCCESS;
    int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // A failed checkpoint is reported but does not stop the closing; what was committed is still
    // in the log. Fail runs here, while db_ can still give its message.
    NTSTATUS status = code == SQLITE_OK ? STATUS_SUCCESS : Fail(code);
    // sqlite3_close_v2 would keep the connection alive while a statement is left, so they go
    // first. The loop takes references, so the array itself is nulled for Step.
    for (auto*& statement : statements_) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return status;
}

// The header, the structure and the kind of file; the store is then set to
// WAL with one commit per change.
bool Database::Check(std::string* why) {
    std::string answer;
    int code = SQLITE_OK;
    if (!Pragma(db_, "PRAGMA application_id", &answer, &code)) {
        *why = Message(code);
        return false;
    }
    std::string version;
    if (answer != std::to_string(kApplicationId) || !Pragma(db_, "PRAGMA user_version", &version, &code) ||
        version != std::to_string(kSchemaVersion)) {
        *why = "it is not a registry store of this machine";
        return false;
    }
    if (!Pragma(db_, "PRAGMA integrity_check(1)", &answer, &code)) {
        *why = Message(code);
        return false;
    }
    if (answer != "ok") {
        std::replace(answer.begin(), answer.end(), '\n', ' ');
        *why = "its integrity check found: " + answer;
        return false;
    }
    if (!Pragma(db_, "PRAGMA journal_mode=WAL", &answer, &code) || answer != "wal") {
        *why = code == SQLITE_ROW ? "it cannot be put in WAL mode" : Message(code);
        return false;
    }
    // Both settings belong to the connection and are made at each open. In WAL mode NORMAL syncs
    // the log at checkpoints, not at each commit, so Checkpoint is what makes recent changes
    // outlast a power cut.
    code = sqlite3_exec(db_, "PRAGMA synchronous=NORMAL; PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) *why = Message(code);
    return code == SQLITE_OK;
}

bool Database::Load(std::vector<FileRecord>* records, std::string* why) {
    records->clear();
    std::map<std::u16string, size_t> byPath;
    auto recordOf = [&](const std::u16string& path) -> FileRecord& {
        // size() is read before the push, so it is the position the new record will take: with two
        // records, a new path maps to 2 and lands at (*records)[2]. The map holds positions
        // because the records may move as the vector grows; the reference returned lasts until the
        // next one is added.
        auto [it, added] = byPath.emplace(path, records->size());
        if (added) records->push_back(FileRecord{path, {}});
        return (*records)[it->second];
    };
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db_, "SELECT path, sum FROM keys ORDER BY rowid", -1, &statement, nullptr);
    if (code == SQLITE_OK) code = SQLITE_ROW;
    while (code == SQLITE_ROW && (code = sqlite3_step(statement)) == SQLITE_ROW) {
        std::u16string path;
        sqlite3_int64 sum = 0;
        if (!ColumnText(statement, 0, &path) || !ColumnInteger(statement, 1, &sum) || sum != KeySum(path) ||
            path.empty()) {
            code = SQLITE_CORRUPT;
            *why = "a key's row does not match its checksum";
            break;
        }
        recordOf(path);
    }
    sqlite3_finalize(statement);
    statement = nullptr;
    // Values are read after the keys, so the records follow the order of the key rows. A value
    // whose key has no row of its own gets a record at the end.
    if (code == SQLITE_DONE)
        code = sqlite3_prepare_v2(db_, "SELECT key, name, type, data, sum FROM vals ORDER BY rowid", -1, &statement,
                                  nullptr);
    if (code == SQLITE_OK) code = SQLITE_ROW;
    while (code == SQLITE_ROW && (code = sqlite3_step(statement)) == SQLITE_ROW) {
        std::u16string key;
        Value v;
        sqlite3_int64 type = 0, sum = 0;
        // The range is checked before the narrowing below: 0x100000001 would otherwise be cut to 1
        // and could pass as that type.
        bool read = ColumnText(statement, 0, &key) && ColumnText(statement, 1, &v.name) &&
                    ColumnInteger(statement, 2, &type) && type >= 0 && type <= 0xFFFFFFFFll &&
                    ColumnBytes(statement, 3, &v.data) && ColumnInteger(statement, 4, &sum);
        v.type = static_cast<ULONG>(type);
        if (!read || sum != ValueSum(key, v) || key.empty()) {
            code = SQLITE_CORRUPT;
            *why = "a value's row does not match its checksum";
            break;
        }
        recordOf(key).values.push_back(std::move(v));
    }
    sqlite3_finalize(statement);
    // A checksum failure has set why itself, and the connection knows no error for it. This needs
    // why empty on entry, which Open sees to.
    if (code != SQLITE_DONE && why->empty()) *why = Message(code);
    return code == SQLITE_DONE;
}

std::unique_ptr<Database> Database::Open(const std::string& file, std::vector<FileRecord>* records, std::string* why) {
    why->clear();
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) {
        *why = SystemError("it cannot be read");
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file";
        return nullptr;
    }
    if (st.st_size == 0) {
        *why = "it is empty";
        return nullptr;
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new store. NOMUTEX drops
    // SQLite's own locking of the connection, so calls on one Database must not overlap between
    // threads.
    int code =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<Database> store(new Database(db));  // closes db whatever happens
    if (code != SQLITE_OK) {
        *why = store->Message(code);
        return nullptr;
    }
    if (!store->Check(why) || !store->Load(records, why) || !store->Prepare(why)) return nullptr;
    return store;
}

bool Database::Create(const std::string& file, const std::vector<FileRecord>& records, std::string* why) {
    why->clear();
    std::string temp = file + ".new";
    // Left by a creation cut short; a journal of its own would be replayed.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = SystemError(("cannot create " + temp).c_str());
        return false;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    int code =
        sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    Database store(db);
    std::string header = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                         "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    // Run as text, since the prepared statements need the tables that come next.
    if (code == SQLITE_OK) code = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) code = sqlite3_exec(db, (header + kSchema).c_str(), nullptr, nullptr, nullptr);
    if (code == SQLITE_OK && !store.Prepare(why)) code = SQLITE_ERROR;
    if (code == SQLITE_OK) code = SQLITE_DONE;
    for (size_t i = 0; i < records.size() && code == SQLITE_DONE; ++i) {
        code = store.InsertKey(records[i].path);
        for (size_t j = 0; j < records[i].values.size() && code == SQLITE_DONE; ++j)
            code = store.UpsertValue(records[i].path, records[i].values[j]);
    }
    if (code == SQLITE_DONE) code = store.Step(kCommit);
    if (code != SQLITE_DONE) {
        if (why->empty()) *why = store.Message(code);
        store.Close();
        ::unlink(temp.c_str());
        return false;
    }
    // The store is closed before it gets its name. It is not in WAL mode yet, as Check sets that
    // at the first Open, so there is no log to move along with it.
    store.Close();
    if (!RenameToNew(temp, file)) {
        *why = SystemError(("cannot rename " + temp + " to " + file).c_str());
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolderOf(file);
    return true;
}

std::string KeepAside(const std::string& file, std::string* why) {
    std::string log = file + "-wal";
    bool hasFile = Exists(file), hasLog = Exists(log);
    for (int n = 1; n < 100000; ++n) {
        std::string aside = file + ".damaged-" + std::to_string(n);
        // Both names must be free so that the pair shares a number: with .damaged-1 and
        // .damaged-2-wal present, N is 3.
        if (Exists(aside) || Exists(aside + "-wal")) continue;
        if (hasFile && !RenameToNew(file, aside)) {
            if (errno == EEXIST) continue;
            *why = SystemError(("cannot rename " + file + " to " + aside).c_str());
            return {};
        }
        // A log left beside a new store would be replayed into it.
        if (hasLog && !RenameToNew(log, aside + "-wal") && ::unlink(log.c_str()) != 0) {
            *why = SystemError(("cannot move " + log + " away").c_str());
            return {};
        }
        ::unlink((file + "-shm").c_str());
        SyncFolderOf(file);
        return aside;
    }
    *why = "no free name to keep it under";
    return {};
}

std::unique_ptr<Database> OpenOrRestore(const std::string& store, const std::string& exportFile,
                                        std::vector<FileRecord>* records,
                                        const std::function<void(const std::string&)>& report, std::string* why) {
    std::string damage;
    if (Exists(store)) {
        auto opened = Database::Open(store, records, &damage);
        if (opened) return opened;
    } else if (Exists(store + "-wal")) {
        damage = "its log " + store + "-wal is there without it";
    }
    records->clear();
    std::string text, unread;
    bool hasExport = Exists(exportFile);
    bool exportReads = false;
    if (hasExport && ReadWholeFile(exportFile, &text)) {
        exportReads = ImportRecords(text, records, &unread);
    } else if (hasExport) {
        unread = SystemError("it cannot be read");
    }
    // Starting empty takes no store, no log and no export. A damaged store without an export, or
    // an export that does not read, ends here.
    if (!exportReads && (hasExport || !damage.empty())) {
        // Both left where they are: every start refuses until someone looks.
        std::string state = hasExport ? "does not read whole (" + unread + ")" : "does not exist";
        *why = (damage.empty() ? "there is no registry store " + store
                               : "the registry store " + store + " is damaged (" + damage + ")") +
               " and its export " + exportFile + " " + state +
               "; not starting with an empty registry (move them away to start empty)";
        records->clear();
        return nullptr;
    }
    // Reached only once the export has read whole, so a damaged store is not moved unless there is
    // something to replace it.
    if (!damage.empty()) {
        std::string kept = KeepAside(store, why);
        if (kept.empty()) {
            *why = "the registry store " + store + " is damaged (" + damage + ") and cannot be kept aside: " + *why;
            return nullptr;
        }
        report("the registry store " + store + " is damaged (" + damage + "); it is kept as " + kept);
    }
    if (exportReads) report("the registry is restored from " + exportFile + ", written when the host last stopped");
    // Create needs the name to be free, which KeepAside has seen to. An export stays in place, so
    // the next start can try again after a failure here.
    if (!Database::Create(store, *records, why)) return nullptr;
    // The read-back goes into a list of its own; the caller keeps the records that were written.
    std::vector<FileRecord> check;
    auto created = Database::Open(store, &check, why);
    if (!created) *why = "the new registry store " + store + " does not read back: " + *why;
    return created;
}

}  // namespace simkm::registry
