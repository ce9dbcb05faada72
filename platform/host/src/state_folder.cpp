// The state folder's creation and checks.
#include "state_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace qtr5host {

namespace {

// Makes each folder above the last one: "/a/b/c" makes "/a" and "/a/b" and leaves "/a/b/c" to the
// caller. The search starts at index 1 so that the root slash does not yield an empty name.
bool MakeParents(const std::string& dir) {
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        std::string parent = dir.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string Octal(unsigned mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", mode);
    return text;
}

}  // namespace

bool PrepareStateFolder(const std::string& given, std::string* error, unsigned wanted) {
    // A trailing slash would make the open below follow a link.
    std::string dir = given;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    auto refuse = [&](const std::string& why) {
        if (error) *error = "the state folder " + dir + " " + why;
        return false;
    };
    if (dir.empty()) return refuse("is not named");
    if (!MakeParents(dir)) return refuse(std::string("cannot be made: ") + strerror(errno));
    // Remembered because only a folder made here has its mode set; one that was already there is
    // judged as it stands.
    bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return refuse(std::string("cannot be made: ") + strerror(errno));
    // The later checks go through this descriptor, so they concern the folder that was opened even
    // if the path is changed meanwhile.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat link;
        // Tested before ENOTDIR, since opening a link with these flags can report that error too.
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return refuse("is a symbolic link; refusing it");
        if (errno == ENOTDIR) return refuse("is not a folder; refusing it");
        return refuse(std::string("cannot be opened: ") + strerror(errno));
    }
    if (made) ::fchmod(fd, wanted);  // whatever the umask took away
    struct stat st;
    int statResult = ::fstat(fd, &st);
    ::close(fd);
    if (statResult != 0) return refuse(std::string("cannot be examined: ") + strerror(errno));
    if (st.st_uid != ::geteuid())
        return refuse("belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                      std::to_string(::geteuid()) + "); refusing it");
    // Keeps the setuid, setgid and sticky bits as well, so a folder with mode 1700 does not pass
    // for 0700.
    unsigned mode = st.st_mode & 07777;
    if (mode != wanted) return refuse("has mode " + Octal(mode) + ", not " + Octal(wanted) + "; refusing it");
    return true;
}

}  // namespace qtr5host
