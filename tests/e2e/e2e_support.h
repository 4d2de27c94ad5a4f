#pragma once
// Running the bench host as a user does: a child process with arguments, its standard
// output read as JSON lines, its standard error kept as text.
#include <json/value.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct HostResult {
  int status = -1;                  // exit status; -1 when it did not exit by itself
  int signal = 0;                   // the signal that ended it, if any
  std::vector<Json::Value> events;  // --json: every line of standard output
  std::vector<std::string> strays;  // lines of standard output that are no JSON object
  std::string out;                  // standard output as text
  std::string err;                  // standard error

  std::vector<Json::Value> of_kind(const std::string& event) const;
};

class HostProcess {
 public:
  // The bench host, or another of the built programs.
  explicit HostProcess(const std::vector<std::string>& args,
                       const std::string& program = QM412C_HOST_PATH);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Reads standard output until an event satisfies `until` (true) or the time runs out.
  bool wait_for(const std::function<bool(const Json::Value&)>& until, int timeout_ms);
  void send(int sig);
  // Stops reading its standard output, as a reader that went away (`head`) does.
  void close_output();
  // The processes it started itself (the simulator with --simulate).
  std::vector<pid_t> children() const;
  // Waits for the exit (killed after `timeout_ms`) and collects what it wrote.
  HostResult finish(int timeout_ms);

 private:
  bool read_some(int timeout_ms);
  void take_lines();

  pid_t pid_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::string pending_;
  HostResult result_;
};

// Runs the host to its end.
HostResult run_host(const std::vector<std::string>& args, int timeout_ms = 30000);
// Runs the simulator to its end (for what it refuses).
HostResult run_sim(const std::vector<std::string>& args, int timeout_ms = 10000);

// Writes `text` to `name` in the working directory and returns the name.
std::string write_file(const std::string& name, const std::string& text);
std::string write_json(const std::string& name, const Json::Value& value);

// Settings for a quick bench: mode 3 (no rule file), short time-outs, rounds as fast as
// the device's one-second stamps allow.
Json::Value bench_settings(int retries = 2);

// The snapshot's name of circuit quantity `field` (as the simulator's scenario names it)
// of `circuit` (1 to 4), and the twenty field names.
extern const char* const kCircuitFields[20];
std::string circuit_signal(int circuit, int field);

// A scenario in which every one of the 97 numbers differs from the others and from round
// to round (`rounds` values each), and the snapshot it must give in round `round`.
Json::Value distinct_scenario(int rounds);
Json::Value expected_snapshot(int round);

// Names every member of `snapshot` that differs from `expected` or is missing; the
// update time is checked for its shape only.
std::vector<std::string> snapshot_differences(const Json::Value& snapshot,
                                              const Json::Value& expected);

}  // namespace e2e
