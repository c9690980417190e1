#include "host/qevhost/control_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace qevhost {
namespace {

constexpr char kSourcePrefix[] = "qevhost:";

// mountinfo escapes space, tab, newline and backslash as octal.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out.push_back(char(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The folder's absolute path as the mount table shows it, found without reading the folder
// itself, which a dead mount makes unreadable: the parent resolved, "." and ".." resolved, and
// a link in the last place followed (as mount(2) follows it).
std::string AbsolutePath(const std::string& dir, int links = 0) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (name == "." || name == "..") {
        if (realpath(path.c_str(), resolved) != nullptr)
            return resolved;
    }
    if (realpath(parent.c_str(), resolved) == nullptr)
        return path;
    std::string base(resolved);
    std::string candidate = (base == "/" ? "" : base) + "/" + name;
    struct stat st;
    if (links < 8 && lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(candidate.c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            std::string next = target[0] == '/' ? std::string(target) : base + "/" + target;
            return AbsolutePath(next, links + 1);
        }
    }
    return candidate;
}

// A FUSE mount whose server is gone: ENOTCONN, or ECONNABORTED once the connection was aborted.
bool DeadMountError(int error) {
    return error == ENOTCONN || error == ECONNABORTED;
}

std::string Because(int error) {
    return std::strerror(error);
}

// Who holds a live mount on the folder, for the refusal.
std::string HeldBy(const MountEntry& mount) {
    const long owner = MountOwner(mount);
    if (owner != 0)
        return "it is in use by another qevhost (pid " + std::to_string(owner) + ")";
    return "a file system is mounted on it (" + mount.type + " " + mount.source + ")";
}

// Whether the folder holds nothing but "." and ".."; *error is set when it cannot be read.
bool EmptyFolder(const std::string& dir, int* error) {
    DIR* folder = opendir(dir.c_str());
    if (!folder) {
        *error = errno;
        return false;
    }
    bool empty = true;
    while (dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(folder);
    return empty;
}

}  // namespace

// The topmost mount on a path as the mount table writes it.
static std::optional<MountEntry> TopMountOnPath(const std::string& target) {
    std::ifstream in("/proc/self/mountinfo");
    std::optional<MountEntry> top;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        if (f.size() < 7 || Unescape(f[4]) != target)
            continue;
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (dash + 2 >= f.size())
            continue;
        // Later lines are mounted over earlier ones.
        top = MountEntry{f[dash + 1], Unescape(f[dash + 2])};
    }
    return top;
}

std::string OwnMountSource() {
    return kSourcePrefix + std::to_string(getpid());
}

long MountOwner(const MountEntry& mount) {
    if (mount.source.rfind(kSourcePrefix, 0) != 0)
        return 0;
    return std::strtol(mount.source.c_str() + sizeof(kSourcePrefix) - 1, nullptr, 10);
}

// A mount whose server died: stat fails with a dead mount's error, or (a dead FUSE mount may
// still answer stat from its cache) statfs does, which always asks the server.
static bool HoldsDeadMount(const std::string& dir, std::optional<MountEntry>* mount) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (!DeadMountError(errno))
            return false;
        *mount = TopMountAt(dir);
        return true;
    }
    *mount = TopMountAt(dir);
    struct statfs fs;
    return *mount && statfs(dir.c_str(), &fs) != 0 && DeadMountError(errno);
}

bool ClearDeadMount(const std::string& dir, std::string* notice, std::string* error) {
    std::optional<MountEntry> mount;
    if (!HoldsDeadMount(dir, &mount))
        return true;
    const std::string prefix = "cannot mount the control folder " + dir + ": ";
    const MountEntry entry = mount.value_or(MountEntry{});
    // Ours (a killed qevhost's) is cleared; another's is not ours to touch.
    const long owner = MountOwner(entry);
    if (owner == 0) {
        *error = prefix + "it holds a dead mount (" + entry.type + " " + entry.source +
                 ") that qevhost did not make: unmount it first";
        return false;
    }
    if (umount2(dir.c_str(), MNT_DETACH) != 0) {
        *error = prefix + "cannot clear the dead mount a killed qevhost left: " + Because(errno);
        return false;
    }
    *notice = "cleared the dead mount on " + dir + " that a killed qevhost (pid " +
              std::to_string(owner) + ") left";
    return true;
}

bool PrepareMountPoint(const std::string& dir, bool* made, std::string* error) {
    const std::string prefix = "cannot mount the control folder " + dir + ": ";
    *made = false;
    std::string cleared;
    if (!ClearDeadMount(dir, &cleared, error))
        return false;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0) {
            *error = prefix + Because(errno);
            return false;
        }
        *made = true;
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = prefix + "it is not a folder";
        return false;
    }
    if (std::optional<MountEntry> mount = TopMountAt(dir)) {
        *error = prefix + HeldBy(*mount);
        return false;
    }
    // What the folder holds would be hidden from everyone while qevhost runs.
    int unreadable = 0;
    if (!EmptyFolder(dir, &unreadable)) {
        *error = prefix + (unreadable != 0
                               ? "cannot read it: " + Because(unreadable)
                               : "it is not empty (its files would be hidden while qevhost runs)");
        return false;
    }
    return true;
}

int LockMountPoint(const std::string& dir, std::string* error) {
    const std::string prefix = "cannot mount the control folder " + dir + ": ";
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = prefix + Because(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = prefix + (errno == EWOULDBLOCK ? "another qevhost is mounting on it"
                                                : "cannot lock it: " + Because(errno));
        close(fd);
        return -1;
    }
    // A qevhost that mounted between the first look and the lock: this open reached its mount.
    if (std::optional<MountEntry> mount = TopMountAt(dir)) {
        *error = prefix + HeldBy(*mount);
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<MountEntry> TopMountAt(const std::string& dir) {
    return TopMountOnPath(AbsolutePath(dir));
}

std::string MountTablePath(const std::string& dir) {
    return AbsolutePath(dir);
}

bool IsOwnMount(const std::string& mount_table_path) {
    std::optional<MountEntry> mount = TopMountOnPath(mount_table_path);
    return mount && mount->source == OwnMountSource();
}

std::optional<std::string> PrivateMountNamespaceWarning(const std::string& dir) {
    // "ip netns exec" makes a mount namespace and runs the program in it: the process that
    // started it stays outside.
    char own[64] = {}, parent[64] = {};
    std::string parent_ns = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    if (readlink("/proc/self/ns/mnt", own, sizeof(own) - 1) <= 0 ||
        readlink(parent_ns.c_str(), parent, sizeof(parent) - 1) <= 0 ||
        std::strcmp(own, parent) == 0) {
        return std::nullopt;
    }
    return "this process runs in a mount namespace of its own (as \"ip netns exec\" makes), so " +
           dir +
           " is mounted inside it only and other processes see an empty folder; to serve a "
           "network namespace NS with a control file everyone sees, start qevhost with "
           "\"nsenter --net=/run/netns/NS qevhost ...\"";
}

namespace {

std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return "";
    return std::string(target, size_t(n));
}

}  // namespace

bool MakeControlLink(const std::string& root, const std::string& folder, const std::string& file,
                     std::string* notice) {
    const std::string target = folder + "/" + file;
    if (DIR* entries = opendir(root.c_str())) {
        while (dirent* entry = readdir(entries)) {
            const std::string path = root + "/" + entry->d_name;
            const std::string points_at = LinkTarget(path);
            if (points_at.rfind(folder + "/", 0) == 0 && entry->d_name != file)
                unlink(path.c_str());
        }
        closedir(entries);
    }
    const std::string link = root + "/" + file;
    if (LinkTarget(link) == target)
        return true;  // a killed qevhost of the same folder and name left it
    if (symlink(target.c_str(), link.c_str()) != 0) {
        *notice = "no link " + link + " to the control file: " +
                  (errno == EEXIST ? std::string("the name is taken") : Because(errno));
        return false;
    }
    return true;
}

void RemoveControlLink(const std::string& root, const std::string& folder,
                       const std::string& file) {
    const std::string link = root + "/" + file;
    if (LinkTarget(link) == folder + "/" + file)
        unlink(link.c_str());
}

bool AutoUnmountAvailable() {
    // Where libfuse looks for it: its own install folder, then PATH.
    if (access("/usr/bin/fusermount3", X_OK) == 0)
        return true;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && access((folder + "/fusermount3").c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

}  // namespace qevhost
