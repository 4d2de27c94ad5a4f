/*
 * Makes a uniquely named directory under the system's temporary one, sets the link's path inside
 * it without creating the link, and deletes the directory with its contents on destruction.
 */
#include "simulated_line.h"

#include <stdlib.h>

#include <filesystem>

SimulatedLineFiles::~SimulatedLineFiles() {
  // Still empty if prepare failed or never ran, so nothing is removed.
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool SimulatedLineFiles::prepare(std::string* error) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "qm412c-line-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    *error = "simulator: no directory for the line's link";
    return false;
  }
  dir_ = pattern;
  link_ = dir_ + "/line";
  return true;
}
