#pragma once
// Where the simulator of a line keeps its link to its pseudo-terminal: a directory of its
// own that goes with the object. The simulator keeps the link pointing at its
// pseudo-terminal, so a line that vanishes comes back under the same name, as a
// /dev/serial/by-id link does when an adapter is plugged in again.
#include <string>

class SimulatedLineFiles {
 public:
  SimulatedLineFiles() = default;
  ~SimulatedLineFiles();
  SimulatedLineFiles(const SimulatedLineFiles&) = delete;
  SimulatedLineFiles& operator=(const SimulatedLineFiles&) = delete;

  bool prepare(std::string* error);
  const std::string& link() const { return link_; }

 private:
  std::string dir_;
  std::string link_;
};
