// The registry's store across host starts: a damaged store is kept aside and
// the export takes its place, a start that can read neither refuses and
// leaves both as they are, and a full disk fails the change that does not fit.
#include <windows.h>

#include <gtest/gtest.h>
#include <simkm/debuglog.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hosttest.h"
#include "kernelregistry.h"

namespace {

// Each test writes a fixed set of samples through one host, stops it, spoils registry.db or
// registry.txt, and starts another host on the same folder. It then checks the samples, the host's
// messages and the files left behind. The spoiling has to fall between a stop and the next start.
// The full disk is tried in a child process, because that scenario mounts a file system of its own
// and answers with a step number.
constexpr int32_t kStatusDiskFull = static_cast<int32_t>(0xC000007F);
// In the export a key is a line in brackets, so the ] inside this name must not be taken for the
// end of that line. The percent sign and the control character test its escapes.
const WCHAR* kKey = u"SOFTWARE\\QTR5 Store Test\\Odd ]name[ %\x01";

struct Sample {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

// The stored size has to count the terminator, so it is appended before the bytes are taken: the
// 11 characters of "the default" become 12 units, 24 bytes.
std::vector<BYTE> Text(std::u16string text) {
    text.push_back(u'\0');
    auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    return std::vector<BYTE>(bytes, bytes + text.size() * sizeof(char16_t));
}

// Values of every form the export writes, with names and text that need its escapes.
std::vector<Sample> Samples() {
    // Damages searches the raw store file for this phrase, so it is kept as single-byte characters
    // in a binary value. The modulo keeps the index off the literal's closing zero.
    std::vector<BYTE> marker;
    for (int i = 0; i < 64; ++i) marker.push_back(static_cast<BYTE>("QTR5 store marker "[i % 18]));
    DWORD rate = 48000;
    auto* rateBytes = reinterpret_cast<const BYTE*>(&rate);
    std::u16string lone = u"lone ";
    lone.push_back(static_cast<char16_t>(0xD800));
    // The list needs its explicit length of 4, or the string would end at the first zero. With the
    // terminator from Text it is a, 0, b, 0, 0: five units, 10 bytes, closed by the empty string a
    // REG_MULTI_SZ ends with.
    return {
        {u"", REG_SZ, Text(u"the default")},
        {u"rate", REG_DWORD, std::vector<BYTE>(rateBytes, rateBytes + 4)},
        {u"path", REG_EXPAND_SZ, Text(u"%SystemRoot%\\qtr5 %%41 %0041")},
        {u"odd \"name\" = [x]%\n;", REG_BINARY, {0, 0xFF, 0x0A}},
        {lone + u" \u00e9", REG_SZ, Text(u"a \"quote\"\nand a line " + lone)},
        {u"list", REG_MULTI_SZ, Text(std::u16string(u"a\0b\0", 4))},
        {u"empty", REG_BINARY, {}},
        {u"marker", REG_BINARY, marker},
    };
}

void WriteSamples() {
    HKEY key = NULL;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL), ERROR_SUCCESS);
    for (auto& s : Samples())
        EXPECT_EQ(RegSetValueExW(key, s.name.c_str(), 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size())),
                  ERROR_SUCCESS);
    RegCloseKey(key);
}

void ExpectSamples() {
    HKEY key = NULL;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    for (auto& s : Samples()) {
        // The spare bytes let a value that comes back up to eight bytes too long be read and fail
        // the comparison, instead of ending in ERROR_MORE_DATA. The empty sample gets a real
        // buffer too.
        std::vector<BYTE> back(s.data.size() + 8);
        DWORD type = 0, size = static_cast<DWORD>(back.size());
        EXPECT_EQ(RegQueryValueExW(key, s.name.c_str(), NULL, &type, back.data(), &size), ERROR_SUCCESS);
        back.resize(size);
        EXPECT_EQ(type, s.type);
        EXPECT_EQ(back, s.data) << "value of type " << s.type;
    }
    RegCloseKey(key);
}

// A file that cannot be opened gives an empty string, the same as an empty file. Remains asks
// lstat first to tell the two apart.
std::string Contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Replace(const std::string& file, const std::string& contents) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void FlipAt(const std::string& file, size_t offset) {
    std::string bytes = Contents(file);
    ASSERT_LT(offset, bytes.size());
    // XOR with a nonzero mask changes the byte whatever it was: the o of the marker, 0x6F, becomes
    // 0x35.
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
    Replace(file, bytes);
}

class RegistryStoreTest : public ::testing::Test {
protected:
    RegistryStoreTest() { setenv("QTR5_STATE_DIR", dir_.path().c_str(), 1); }
    ~RegistryStoreTest() override { Stop(); }

    std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

    // Starts a host on the folder; said holds what it wrote to standard error.
    bool Start(std::string* error = nullptr, std::string* said = nullptr) {
        // The assignment below builds the new Host before it destroys the old one, so without this
        // stop the old one could still be running on the folder at that moment.
        Stop();
        qtr5host::HostConfig config;
        config.stateDir = dir_.path();
        host_ = std::make_unique<qtr5host::Host>(config);
        std::string why;
        ::testing::internal::CaptureStderr();
        bool ok = host_->Start(&why);
        std::string text = ::testing::internal::GetCapturedStderr();
        if (said) *said = text;
        if (error) *error = why;
        return ok;
    }

    // Having no host yet counts as success. A stopped host stays in host_, so Start or the
    // destructor may stop it a second time.
    bool Stop(std::string* error = nullptr) { return host_ ? host_->Stop(error) : true; }

    // A host that wrote the samples and stopped: a whole store and export.
    void Prepare() {
        ASSERT_TRUE(Start());
        WriteSamples();
        ASSERT_TRUE(Stop());
    }

private:
    // Declared before host_, so it is destroyed after it and the folder outlives the host.
    qtr5test::TempDir dir_;
    std::unique_ptr<qtr5host::Host> host_;
};

struct Damage {
    const char* what;
    std::function<void(const std::string& store)> apply;
    const char* kept;  // the name it is kept under
};

std::vector<Damage> Damages() {
    return {
        {"a flipped byte in the header", [](const std::string& f) { FlipAt(f, 3); }, "registry.db.damaged-1"},
        {"a flipped byte in a value",
         [](const std::string& f) { FlipAt(f, Contents(f).find("QTR5 store marker") + 7); }, "registry.db.damaged-1"},
        {"a flipped byte in a table page's header",
         [](const std::string& f) {
             std::string bytes = Contents(f);
             // The page size is a big-endian pair at offset 16: 0x10 0x00 gives 4096. The casts
             // keep a byte of 0x80 or more from turning negative where char is signed.
             size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
             // The division rounds down to the start of the page that holds the marker. With pages
             // of 4096 bytes and the marker at 9000, the byte flipped is at 2 * 4096 = 8192.
             FlipAt(f, pageSize * (bytes.find("QTR5 store marker") / pageSize));
         },
         "registry.db.damaged-1"},
        {"cut to half", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), Contents(f).size() / 2), 0); },
         "registry.db.damaged-1"},
        {"cut inside its header", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 60), 0); },
         "registry.db.damaged-1"},
        {"empty", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, "registry.db.damaged-1"},
        {"a folder in its place",
         [](const std::string& f) {
             ASSERT_EQ(unlink(f.c_str()), 0);
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         },
         "registry.db.damaged-1"},
        {"a link in its place",
         [](const std::string& f) {
             ASSERT_EQ(rename(f.c_str(), (f + ".elsewhere").c_str()), 0);
             ASSERT_EQ(symlink((f + ".elsewhere").c_str(), f.c_str()), 0);
         },
         "registry.db.damaged-1"},
        {"its log without it",
         [](const std::string& f) {
             // Nothing is left of the store here, so the log alone must be kept, under the copy's
             // name with the log's suffix.
             ASSERT_EQ(unlink(f.c_str()), 0);
             Replace(f + "-wal", "a log of changes to a store that is gone");
         },
         "registry.db.damaged-1-wal"},
    };
}

// What a damaged store leaves: the file, or for a folder its kind.
std::string Remains(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "(missing)";
    if (S_ISDIR(st.st_mode)) return "(folder)";
    if (S_ISLNK(st.st_mode)) return "(link)";
    return Contents(path);
}

TEST_F(RegistryStoreTest, ADamagedStoreIsKeptAsideAndRebuiltFromTheExport) {
    for (auto& damage : Damages()) {
        SCOPED_TRACE(damage.what);
        Prepare();
        damage.apply(Path("registry.db"));
        // Noted after the damage and before the start, to compare with what is kept. The row that
        // leaves only a log has no registry.db, so its log is noted. The std::string makes this
        // compare characters, not pointers.
        std::string kind = damage.kept == std::string("registry.db.damaged-1") ? Remains(Path("registry.db"))
                                                                               : Remains(Path("registry.db-wal"));
        // The rows expect the same text in the log, so an entry from an earlier row would satisfy
        // the check below.
        simkm::debuglog::Clear();
        std::string error, said;
        ASSERT_TRUE(Start(&error, &said)) << error;
        ExpectSamples();
        EXPECT_EQ(Remains(Path(damage.kept)), kind);
        EXPECT_NE(said.find("damaged"), std::string::npos) << said;
        EXPECT_NE(said.find("kept as " + Path("registry.db.damaged-1")), std::string::npos) << said;
        EXPECT_NE(said.find("restored from " + Path("registry.txt")), std::string::npos) << said;
        EXPECT_TRUE(simkm::debuglog::Contains("kept as " + Path("registry.db.damaged-1")));
        // The rebuilt store is whole: the next start reads it without a word.
        ASSERT_TRUE(Stop());
        ASSERT_TRUE(Start(&error, &said)) << error;
        EXPECT_EQ(said, "");
        ExpectSamples();
        ASSERT_TRUE(Stop());
        // Clean up for the next row.
        for (const char* name : {"registry.db.damaged-1", "registry.db.damaged-1-wal", "registry.db.elsewhere"}) {
            std::string p = Path(name);
            if (remove(p.c_str()) != 0 && Exists(p)) rmdir(p.c_str());
        }
    }
}

TEST_F(RegistryStoreTest, WithTheExportCutShortTooTheHostRefusesAndTouchesNeither) {
    for (auto& damage : Damages()) {
        SCOPED_TRACE(damage.what);
        Prepare();
        damage.apply(Path("registry.db"));
        std::string exported = Contents(Path("registry.txt"));
        // Of 900 bytes the first 600 stay. Lines before the cut can still look good, so the host
        // has to notice the missing end and not load a part.
        Replace(Path("registry.txt"), exported.substr(0, exported.size() * 2 / 3));
        std::string store = Remains(Path("registry.db")), log = Remains(Path("registry.db-wal"));
        std::string cut = Contents(Path("registry.txt"));
        std::string error;
        ASSERT_FALSE(Start(&error));
        EXPECT_NE(error.find("damaged"), std::string::npos) << error;
        EXPECT_NE(error.find("does not read whole"), std::string::npos) << error;
        EXPECT_NE(error.find("not starting"), std::string::npos) << error;
        // A second try refuses the same way: nothing was moved or written.
        ASSERT_FALSE(Start(&error));
        EXPECT_EQ(Remains(Path("registry.db")), store);
        EXPECT_EQ(Remains(Path("registry.db-wal")), log);
        EXPECT_EQ(Contents(Path("registry.txt")), cut);
        EXPECT_FALSE(Exists(Path("registry.db.damaged-1")));
        // Mended by hand: the whole export back, the damaged store away.
        Replace(Path("registry.txt"), exported);
        std::string p = Path("registry.db");
        if (remove(p.c_str()) != 0) rmdir(p.c_str());
        // The log has to go as well, since a log without its store counts as damage. Where the row
        // left no such file the call fails, which does no harm.
        remove((p + "-wal").c_str());
        remove((p + ".elsewhere").c_str());
        ASSERT_TRUE(Start(&error)) << error;
        ExpectSamples();
        ASSERT_TRUE(Stop());
    }
}

TEST_F(RegistryStoreTest, ASecondDamagedStartKeepsTheFirstCopy) {
    Prepare();
    FlipAt(Path("registry.db"), 3);
    std::string first = Contents(Path("registry.db"));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Stop());
    // Cut to nothing this time, so the two copies differ and an overwritten first one would show.
    ASSERT_EQ(truncate(Path("registry.db").c_str(), 0), 0);
    std::string said;
    ASSERT_TRUE(Start(nullptr, &said));
    EXPECT_NE(said.find("kept as " + Path("registry.db.damaged-2")), std::string::npos) << said;
    EXPECT_EQ(Contents(Path("registry.db.damaged-1")), first);
    EXPECT_EQ(Contents(Path("registry.db.damaged-2")), "");
    ExpectSamples();
}

TEST_F(RegistryStoreTest, WithoutAStoreTheExportIsLoadedAndACutOneRefused) {
    Prepare();
    ASSERT_EQ(unlink(Path("registry.db").c_str()), 0);
    std::string error;
    ASSERT_TRUE(Start(&error)) << error;
    ExpectSamples();
    ASSERT_TRUE(Stop());
    ASSERT_EQ(unlink(Path("registry.db").c_str()), 0);
    std::string exported = Contents(Path("registry.txt"));
    // Five bytes are enough to refuse it: with no store to fall back on, a shortened registry
    // would otherwise pass for the whole one.
    Replace(Path("registry.txt"), exported.substr(0, exported.size() - 5));
    ASSERT_FALSE(Start(&error));
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    EXPECT_FALSE(Exists(Path("registry.db")));
}

// Fills a small file system of its own until the registry refuses a change,
// then checks the refusal, the log, RegFlushKey, the stop and the next start.
// Answers 0, 77 when no file system can be mounted, or the failed step.
QTR5_CHILD_SCENARIO(FillTheDisk) {
    // Making every mount private keeps the tmpfs below from spreading to the parent's namespace,
    // so this has to come before that mount. The calls need privileges, and a refusal is answered
    // with 77, which the test turns into a skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("qtr5test", arg.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) return 77;
    std::string state = arg + "/state";
    setenv("QTR5_STATE_DIR", state.c_str(), 1);
    qtr5host::HostConfig config;
    config.stateDir = state;
    auto host = std::make_unique<qtr5host::Host>(config);
    std::string error;
    if (!host->Start(&error)) return 10;
    HKEY key = NULL;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\QTR5 Full", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != 0)
        return 11;
    // At 16 KiB each, no more than 16 of these fit into 256k, so the 1000 tries below are ample
    // for the large values.
    std::vector<BYTE> block(16384, 0xA5);
    int stored = 0;
    LSTATUS status = ERROR_SUCCESS;
    // Large values, then single bytes, until not even a byte fits.
    for (size_t size : {block.size(), size_t{1}}) {
        for (int i = 0; i < 1000; ++i) {
            // Only stored values are counted, so the second pass goes on numbering where the first
            // ended. If "fill 9" is refused as a block, the same name is tried next with a single
            // byte.
            std::string number = "fill " + std::to_string(stored);
            std::u16string name(number.begin(), number.end());
            status = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, block.data(), static_cast<DWORD>(size));
            if (status != ERROR_SUCCESS) {
                DWORD probe = 0;
                // The refused change is not there either.
                if (RegQueryValueExW(key, name.c_str(), NULL, NULL, NULL, &probe) != ERROR_FILE_NOT_FOUND) return 12;
                break;
            }
            ++stored;
        }
        if (status != ERROR_DISK_FULL) {
            fprintf(stderr, "answered %d after %d values\n", static_cast<int>(status), stored);
            return 13;
        }
    }
    // The kernel-side call meets the same full store but answers with an NTSTATUS, where the Win32
    // calls give ERROR_DISK_FULL.
    if (kreg::SetDword(u"\\Registry\\Machine\\Software\\QTR5 Full Kernel", u"x", 1) != kStatusDiskFull) return 14;
    if (!simkm::debuglog::Contains("cannot store a change")) return 15;
    if (RegFlushKey(key) != ERROR_DISK_FULL) return 16;
    RegCloseKey(key);
    if (host->Stop(&error)) return 17;
    if (error.find("could not be stored") == std::string::npos) return 18;
    // Room again: every change that was answered is there.
    host.reset();
    // A remount raises the limit and keeps the files, so the next host finds what the full disk
    // held.
    if (mount(nullptr, arg.c_str(), nullptr, MS_REMOUNT, "size=4m") != 0) return 19;
    host = std::make_unique<qtr5host::Host>(config);
    if (!host->Start(&error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 20;
    }
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\QTR5 Full", 0, KEY_READ, &key) != 0) return 21;
    DWORD values = 0;
    if (RegQueryInfoKeyW(key, NULL, NULL, NULL, NULL, NULL, NULL, &values, NULL, NULL, NULL, NULL) != 0) return 22;
    RegCloseKey(key);
    // Fewer would mean that a change answered with success was lost, more that a refused one was
    // kept after all.
    if (values != static_cast<DWORD>(stored)) {
        fprintf(stderr, "%lu values of %d\n", static_cast<unsigned long>(values), stored);
        return 23;
    }
    return host->Stop(&error) ? 0 : 24;
}

TEST(RegistryStoreFull, AFullDiskFailsTheChangeAndTheFlushAndTheStop) {
    qtr5test::TempDir mountPoint;
    qtr5test::Child child("FillTheDisk", mountPoint.path());
    int code = child.Wait();
    if (code == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_EQ(code, 0) << "the step that failed";
}

}  // namespace
