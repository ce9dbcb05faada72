// The state folder: the host makes it with mode 0700 whatever the umask,
// refuses one that is not its user's alone, and never writes through a link
// planted for a file it creates there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "hosttest.h"

namespace {

// These tests prepare a state folder below a temporary one, start a host on it in this process,
// and judge by the error text and by what lies on the disk afterwards. Folders with a wrong mode,
// owner or kind must be refused before anything is created in them. Links planted under names the
// host uses must be replaced, with their targets unchanged.
std::string Contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The host lives only for this call, so a start that succeeds against expectation does not stay up
// for the next row.
bool StartOn(const std::string& dir, std::string* error) {
    qtr5host::HostConfig config;
    config.stateDir = dir;
    qtr5host::Host host(config);
    return host.Start(error);
}

// One folder to refuse. said is the part of the message after the folder's name; named changes
// only the path given to the host, and the message must still name the folder without it.
struct Folder {
    const char* what;
    std::function<void(const std::string& dir)> make;
    const char* said;
    bool asRootOnly = false;  // needs chown
    const char* named = "";   // appended to the folder's name when the host is given it
};

void Make(const std::string& dir, mode_t mode) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // mkdir takes the umask off its mode and chmod does not. Under a umask of 0077 a folder made
    // directly with 0755 would end up 0700 and be rightly accepted.
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
}

void LinkToOwnFolder(const std::string& dir) {
    // The target is a folder the host would accept, so only the link can be the reason for the
    // refusal.
    Make(dir + ".real", 0700);
    ASSERT_EQ(symlink((dir + ".real").c_str(), dir.c_str()), 0);
}

TEST(StateFolder, TheHostRefusesAFolderThatIsNotItsUsersAlone) {
    const Folder folders[] = {
        {"open to all", [](const std::string& d) { Make(d, 0755); }, "has mode 0755"},
        {"open to the group", [](const std::string& d) { Make(d, 0750); }, "has mode 0750"},
        {"searchable by others", [](const std::string& d) { Make(d, 0701); }, "has mode 0701"},
        {"sticky", [](const std::string& d) { Make(d, 01700); }, "has mode 1700"},
        {"set-group-ID", [](const std::string& d) { Make(d, 02700); }, "has mode 2700"},
        {"a link to a folder of this user's", LinkToOwnFolder, "is a symbolic link"},
        {"that link named with a trailing slash", LinkToOwnFolder, "is a symbolic link", false, "/"},
        {"a file", [](const std::string& d) { std::ofstream(d) << "x"; }, "is not a folder"},
        {"another user's, with a registry naming a server to load",
         [](const std::string& d) {
             Make(d, 0700);
             std::ofstream(d + "/registry.txt")
                 << "; registry of the simulated machine\n\n"
                    "[\\Registry\\Machine\\Software\\Classes\\CLSID\\{0}\\InprocServer32]\n"
                    "@=\"/tmp/planted.so\"\n\n; end of registry\n";
             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
         },
         "belongs to user 65534", true},
    };
    for (auto& f : folders) {
        SCOPED_TRACE(f.what);
        // Giving a folder away with chown needs root. Only this row is passed over; GTEST_SKIP
        // would end the whole test.
        if (f.asRootOnly && geteuid() != 0) {
            printf("not tried without root: %s\n", f.what);
            continue;
        }
        qtr5test::TempDir base;
        std::string dir = base.path() + "/state";
        f.make(dir);
        std::string error;
        EXPECT_FALSE(StartOn(dir + f.named, &error));
        EXPECT_NE(error.find("state folder " + dir + " " + f.said), std::string::npos) << error;
        // Nothing was made or read in it.
        for (const char* name : {"/host.lock", "/registry.db", "/host.sock"}) {
            EXPECT_FALSE(Exists(dir + name)) << name;
            // For the link rows this looks into the target, where a host that followed the link
            // would have made its files.
            EXPECT_FALSE(Exists(dir + ".real" + name)) << name;
        }
    }
}

TEST(StateFolder, TheHostMakesItsFolderWithMode0700WhateverTheUmask) {
    // A plain mkdir with 0700 is enough under the first two masks. Under 0277 it gives 0500,
    // without the owner's write permission, so the host has to set the mode itself.
    for (mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(mask);
        qtr5test::TempDir base;
        std::string dir = base.path() + "/missing/state";
        mode_t before = umask(mask);
        std::string error;
        qtr5host::HostConfig config;
        config.stateDir = dir;
        qtr5host::Host host(config);
        bool started = host.Start(&error);
        // The umask belongs to the whole process, so it is put back before an assertion can leave
        // the test.
        umask(before);
        ASSERT_TRUE(started) << error;
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

TEST(StateFolder, ALinkPlantedForAFileTheHostCreatesIsNotFollowed) {
    struct Plant {
        const char* name;
        bool beforeStart;  // else while the host runs
    };
    // The first name is planted after the start and checked after the stop; the second has to be
    // there before the start.
    for (Plant p : {Plant{"registry.txt.tmp", false}, Plant{"registry.db.new", true}}) {
        SCOPED_TRACE(p.name);
        qtr5test::TempDir dir, elsewhere;
        std::string victim = elsewhere.path() + "/the user's own file";
        std::ofstream(victim) << "kept as it is";
        std::string link = dir.path() + "/" + p.name;
        qtr5host::HostConfig config;
        config.stateDir = dir.path();
        qtr5host::Host host(config);
        auto plant = [&] { ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0); };
        if (p.beforeStart) plant();
        std::string error;
        ASSERT_TRUE(host.Start(&error)) << error;
        if (!p.beforeStart) plant();
        EXPECT_TRUE(host.Stop(&error)) << error;
        EXPECT_EQ(Contents(victim), "kept as it is");
        EXPECT_FALSE(Exists(link));
        struct stat st;
        // lstat, because a host that wrote through the link and then renamed it into place would
        // leave registry.txt as a link, which stat would follow and report as a regular file.
        ASSERT_EQ(lstat((dir.path() + "/registry.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(Contents(dir.path() + "/registry.txt").find("; end of registry"), std::string::npos);
    }
}

}  // namespace
