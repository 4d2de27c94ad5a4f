#pragma once
// The simulator as a child process of the bench host: started with its scenario, it
// prints the pseudo-terminal path that the host then opens like any serial device.
#include <sys/types.h>

#include <string>
#include <vector>

class StopSignal;

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts `program` with `args` and waits (up to `timeout_ms`) for the path it prints; a
  // raised `stop` ends the wait at once (stopped() then says so).
  bool start(const std::string& program, const std::vector<std::string>& args, int timeout_ms,
             std::string* path, std::string* error, const StopSignal* stop = nullptr);
  // The last start ended because its stop signal was raised.
  bool stopped() const { return stopped_; }
  // SIGTERM, then SIGKILL if it has not ended within a second.
  void stop();
  // The exit status of a simulator that ended by itself before it printed its path (2 for
  // a bad scenario or option); -1 otherwise.
  int early_exit_status() const { return early_status_; }
  // After a start: false once the simulator has ended, with `how` ("exit status 1",
  // "killed by signal 9").
  bool running(std::string* how);

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, kept open so that it never writes into a closed pipe
  int early_status_ = -1;
  bool stopped_ = false;
};

// The simulator beside this program.
std::string default_simulator_path();
