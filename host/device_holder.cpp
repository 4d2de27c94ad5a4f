/*
 * Names a process that holds a device file by searching procfs in two passes. The lock table comes
 * first because it gives the holder's pid directly; only without a match there are the descriptors
 * of each process walked. Between the functions pid 0 means nothing was found, which ends as an
 * empty text.
 */
#include "device_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string process_text(long pid) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  // If the process has ended by now the read fails, `name` stays empty and the text carries the
  // pid alone.
  std::getline(comm, name);
  std::string t = "process " + std::to_string(pid);
  if (!name.empty()) t += " (" + name + ")";
  return t;
}

// A lock line reads "3: FLOCK  ADVISORY  WRITE 1234 00:19:6 0 EOF"; a waiter has "->"
// after the number. The device is major:minor in hex, then the inode in decimal.
long lock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    if (!(in >> id >> kind) || kind == "->") continue;
    if (!(in >> mode >> access >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major_no, &minor_no, &inode) != 3) continue;
    // A lock belongs to the inode of the device file, hence `st_dev` and not `st_rdev`.
    // Open-file-description locks are listed with pid -1, so they are passed over.
    if (major_no == major(st.st_dev) && minor_no == minor(st.st_dev) && inode == st.st_ino &&
        pid > 0) {
      return pid;
    }
  }
  return 0;
}

// A process with a descriptor on the device, found through /proc/PID/fd.
long opener(const std::string& real) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  long found = 0;
  while (found == 0) {
    const dirent* e = readdir(proc);
    if (e == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps the all-digit entries: "1234" passes, while "self" converts to 0 and is skipped.
    if (pid <= 0 || *end != '\0') continue;
    const std::string fds = std::string("/proc/") + e->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* f = readdir(dir)) {
      char target[PATH_MAX];
      const std::string link = fds + "/" + f->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      // `readlink` writes no terminating zero, so the comparison is given the length `n`.
      if (n > 0 && real.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0) {
        found = pid;
        break;
      }
    }
    closedir(dir);
  }
  closedir(proc);
  return found;
}

}  // namespace

std::string describe_device_holder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  long pid = lock_holder(st);
  if (pid == 0) {
    char real[PATH_MAX];
    // Descriptor links show resolved paths, so a symbolic link to the device must be resolved
    // before comparing.
    if (realpath(path.c_str(), real) != nullptr) pid = opener(real);
  }
  return pid > 0 ? process_text(pid) : "";
}
