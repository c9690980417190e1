// The life of the control folder's mount: who holds a folder, a dead mount cleared before
// mounting, and an unmount of our own mount only.
#pragma once

#include <optional>
#include <string>

namespace qevhost {

// The topmost mount on a folder, from /proc/self/mountinfo.
struct MountEntry {
    std::string type;    // "fuse.qev", "tmpfs", ...
    std::string source;  // for qevhost's mounts "qevhost:<pid>"
};
std::optional<MountEntry> TopMountAt(const std::string& dir);

// The folder's path as the mount table shows it. Found without asking a mount on the folder
// itself (a dead one would not answer), but it may look at the folder's entry: call it before
// mounting, never on a mount whose server no longer serves.
std::string MountTablePath(const std::string& dir);

// The source name that qevhost's mounts carry: it says whose they are.
std::string OwnMountSource();
// The pid of the qevhost that made a mount of this source; 0 when it is not one of ours.
long MountOwner(const MountEntry& mount);

// Unmounts a dead mount on `dir` that a killed qevhost left, and says so in *notice; refuses
// (false, *error) a dead mount of anyone else's. True when nothing was to be done.
bool ClearDeadMount(const std::string& dir, std::string* notice, std::string* error);

// Makes `dir` ready to mount on: refuses a folder that holds a live mount (saying whose) and
// unmounts a dead mount that a killed qevhost left. *made is set when the folder was created.
// A folder that holds files is refused: they would be hidden while qevhost runs; so is one that
// cannot be read.
bool PrepareMountPoint(const std::string& dir, bool* made, std::string* error);
// Locks a prepared folder for this process until the returned descriptor is closed, so that
// two qevhosts starting on it at once cannot both mount; -1, and *error, when another holds it
// or has mounted on it meanwhile.
int LockMountPoint(const std::string& dir, std::string* error);

// True when the topmost mount on the folder (a MountTablePath) is this process's.
bool IsOwnMount(const std::string& mount_table_path);

// Set when this process's mount namespace is not the system's (as under `ip netns exec`): a
// mount made here is seen only inside it. The text says what to do instead.
std::optional<std::string> PrivateMountNamespaceWarning(const std::string& dir);

// The link that names a control file beside the default folders: root/{GUID}.qev, pointing at
// FOLDER/{GUID}.qev (relative, so that it holds wherever root is seen). Links in root into
// FOLDER/ that another start of this folder left (a killed qevhost's) are removed first. False,
// with *notice, when the name is taken; nothing is made then.
bool MakeControlLink(const std::string& root, const std::string& folder, const std::string& file,
                     std::string* notice);
// Removes the link if it still points at FOLDER/file.
void RemoveControlLink(const std::string& root, const std::string& folder, const std::string& file);

// Whether FUSE's auto_unmount can be had: libfuse's fusermount3 helper, which stays beside the
// process and removes the mount when the process dies, however it dies.
bool AutoUnmountAvailable();

}  // namespace qevhost
