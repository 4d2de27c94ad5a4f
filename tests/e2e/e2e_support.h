#pragma once
// Running the bench host as a user does: a child process with arguments, its standard
// output read as JSON lines, its standard error kept as text.
#include <json/value.h>
#include <modbus/modbus.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "meter_fields.h"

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
  // The next line of standard output that is no JSON object (the simulator's path), taken
  // from the ones not yet returned; false when none came in time.
  bool next_stray(std::string* line, int timeout_ms);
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
  std::size_t strays_taken_ = 0;
  HostResult result_;
};

// A simulated line for the host to poll: the simulator started with `args`, running until
// the object goes; `path` is the path it printed, to give the host as --port (or a
// gateway file's line). `path` stays empty when it did not start (`process` then says why).
struct SimLine {
  explicit SimLine(const std::vector<std::string>& args, int timeout_ms = 10000);
  HostProcess process;
  std::string path;
};

// Runs the host to its end.
HostResult run_host(const std::vector<std::string>& args, int timeout_ms = 30000);
// Runs the simulator to its end (for what it refuses).
HostResult run_sim(const std::vector<std::string>& args, int timeout_ms = 10000);

// A Modbus master of our own on a simulated line (libmodbus's client), to see exactly what
// the simulator answers.
class LineClient {
 public:
  explicit LineClient(const std::string& path, int baud = 9600, char parity = 'N',
                      int stop_bits = 1, int response_ms = 500);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return modbus_get_socket(ctx_); }
  modbus_t* context() const { return ctx_; }
  // The registers `slave` answered with; empty when no valid answer came in time.
  std::vector<std::uint16_t> read(int slave, int start, int count);
  bool write(int slave, int reg, std::uint16_t value);
  // Sends `frame` (without its CRC, which is added) and nothing more.
  bool send_raw(const std::vector<std::uint8_t>& frame);

 private:
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
};

// The float a simulated meter serves in registers[i] and registers[i + 1] (low word first).
float served_float(const std::vector<std::uint16_t>& registers, std::size_t i);

// Meters on one line as a scenario file holds them: {"meters": [...]}.
Json::Value meters_scenario(const std::vector<Json::Value>& meters);

// Writes `text` to `name` in the working directory and returns the name.
std::string write_file(const std::string& name, const std::string& text);
std::string write_json(const std::string& name, const Json::Value& value);

// Settings for a quick bench: mode 3 (no rule file), short time-outs, rounds as fast as
// the device's one-second stamps allow.
Json::Value bench_settings(int retries = 2);

// The snapshot's name of circuit quantity `field` (as the simulator's scenario names it)
// of `circuit` (1 to 4); the twenty field names are meter_fields::kCircuitFields.
using meter_fields::kCircuitFields;
std::string circuit_signal(int circuit, int field);

// A scenario in which every one of the 97 numbers differs from the others and from round
// to round (`rounds` values each), and the snapshot it must give in round `round`.
// `meter` (0 to 9) shifts every number, so that meters on one line differ from each other.
Json::Value distinct_scenario(int rounds, int meter = 0);
Json::Value expected_snapshot(int round, int meter = 0);

// Names every member of `snapshot` that differs from `expected` or is missing; the
// update time is checked for its shape only.
std::vector<std::string> snapshot_differences(const Json::Value& snapshot,
                                              const Json::Value& expected);

}  // namespace e2e
