/*
 * Opens the descriptor that requests arrive on, either the master of a new pseudo-terminal or a
 * serial device held by a libmodbus context. device_ tells the two apart: it is null for a
 * pseudo-terminal, and fd and is_pty decide by it. open_pty may be followed by vanish and then
 * reopen, which runs open_pty again with the remembered link.
 */
#include "sim_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

SimLine::~SimLine() {
  // Does nothing for a serial device, whose link_ is empty and whose master_ is -1.
  vanish();
  if (device_ != nullptr) {
    modbus_close(device_);
    modbus_free(device_);
  }
}

int SimLine::fd() const {
  return device_ != nullptr ? modbus_get_socket(device_) : master_;
}

bool SimLine::open_pty(const std::string& link, std::string* error) {
  link_ = link;
  // O_NOCTTY keeps the terminal from becoming the simulator's controlling one, whose hang-up would
  // reach it as a signal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ::ptsname(master_);
  if (name == nullptr) {
    *error = std::string("pseudo-terminal name: ") + std::strerror(errno);
    return false;
  }
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (slave_ < 0 || tcgetattr(slave_, &tio) != 0) {
    *error = path_ + ": " + std::strerror(errno);
    return false;
  }
  // Raw at once: an echoing line would hand the meter its own replies.
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  return link_.empty() || point_link(error);
}

bool SimLine::point_link(std::string* error) {
  // Only a link is replaced: a file of that name is someone else's.
  struct stat st {};
  if (::lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link_ + ": exists and is not a symbolic link";
    return false;
  }
  // Made aside and renamed over, so that the name never points nowhere while it moves.
  const std::string fresh = link_ + ".new" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(path_.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link_.c_str()) != 0) {
    *error = link_ + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

bool SimLine::open_device(const std::string& device, int baud, char parity, int stop_bits,
                          std::string* error) {
  device_ = modbus_new_rtu(device.c_str(), baud, parity, 8, stop_bits);
  if (device_ == nullptr) {
    *error = device + ": " + modbus_strerror(errno);
    return false;
  }
  if (modbus_connect(device_) != 0) {
    *error = device + ": " + modbus_strerror(errno);
    modbus_free(device_);
    device_ = nullptr;
    return false;
  }
  path_ = device;
  return true;
}

void SimLine::vanish() {
  if (!link_.empty() && master_ >= 0) {
    // Removed only while it is still ours.
    char target[4096];
    // readlink adds no terminator, so the text is built from the returned length. If another
    // process has pointed the link elsewhere, the comparison fails and the link stays.
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) {
      ::unlink(link_.c_str());
    }
  }
  close_pty();
}

void SimLine::close_pty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  // Reset so that a second call, as from the destructor after vanish, closes nothing twice.
  slave_ = master_ = -1;
}

}  // namespace sim
