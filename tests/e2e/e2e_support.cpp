/*
 * Drives the built programs as child processes and supplies the data they are checked against.
 * Output flows from a pipe through read_some into pending_, and take_lines splits it into events
 * and strays, which the waiting calls scan. finish drains the pipe, reaps the child and returns
 * everything collected. Scenario and expected snapshot come from the same value formulas, so a
 * change to a formula moves both sides together.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative time-out as waiting without limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The scenario fields with the snapshot names they feed, in record order.
const char* const kCircuitSuffixes[20] = {
    "回路号",           "回路A相电流",      "回路B相电流",      "回路C相电流",
    "回路零序电流",     "回路A相有功功率",  "回路B相有功功率",  "回路C相有功功率",
    "回路总有功功率",   "回路A相无功功率",  "回路B相无功功率",  "回路C相无功功率",
    "回路总无功功率",   "回路总功率因数",   "回路总有功电能",   "回路总无功电能",
    "回路正向有功电能", "回路反向有功电能", "回路正向无功电能", "回路反向无功电能"};
using meter_fields::kVoltageFields;
const char* const kVoltageNames[4] = {"A相电压", "B相电压", "C相电压", "频率"};
constexpr const char* kUpdateTime = "更新时间";

// `meter` sets meters on one line apart: every one of its numbers differs from theirs.
double circuit_value(int circuit, int field, int round, int meter = 0) {
  // Circuit 2, field 3, round 1 of meter 1 gives 1000 + 200 + 3 + 0.1 = 1203.1.
  return meter * 1000 + circuit * 100 + field + 0.1 * round;
}
double voltage_value(int i, int round, int meter = 0) {
  // Index 3 is the frequency, with a smaller step: round 2 gives 50.02, while index 1 gives 223.2.
  return (i == 3 ? 50 + 0.01 * round : 220 + 3 * i + 0.1 * round) + meter;
}
int ratio_value(int n, int round, int meter = 0) {  // n 0: PT, 1 to 12: CT n
  return (n == 0 ? 100 + round : 10 * n + round) + 1000 * meter;
}
double as_float(double v) {
  // Drops the digits a float32 cannot hold, so that expected values carry the same rounding as
  // served ones.
  return static_cast<double>(static_cast<float>(v));
}

}  // namespace

std::vector<Json::Value> HostResult::of_kind(const std::string& event) const {
  std::vector<Json::Value> found;
  for (const Json::Value& e : events) {
    if (e["event"].asString() == event) found.push_back(e);
  }
  return found;
}

HostProcess::HostProcess(const std::vector<std::string>& args, const std::string& program) {
  char pattern[] = "host-stderr-XXXXXX";
  // mkstemp writes the chosen name into pattern, so the path can be copied only after this call.
  const int err = ::mkstemp(pattern);
  err_path_ = pattern;
  int fds[2];
  // On failure pid_ and out_ stay -1, which the other methods take as no child and no output.
  // Close-on-exec keeps these pipe ends out of programs started later.
  if (err < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must stay unchanged until execv. Building them before
  // the fork leaves the child with system calls alone.
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_ = ::fork();
  // The dup2 copies lose close-on-exec and so survive execv. If that fails, _exit ends the child
  // with 127 without running the exit handlers copied from the parent.
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(err);
  // The parent's write end had to be closed first: while it stayed open, reading would never meet
  // the end of the output.
  out_ = fds[0];
}

HostProcess::~HostProcess() {
  // With no time left, finish skips both its loops, kills the child at once and reaps it, so no
  // zombie remains.
  if (pid_ > 0) finish(0);
  if (out_ >= 0) ::close(out_);
  ::unlink(err_path_.c_str());
}

// False means either that nothing came in time or that the output ended; callers tell the two
// apart by out_.
bool HostProcess::read_some(int timeout_ms) {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_);
    // Marks the end of output, so that the waiting loops stop instead of using up their time.
    out_ = -1;
    return false;
  }
  result_.out.append(buf, static_cast<std::size_t>(n));
  pending_.append(buf, static_cast<std::size_t>(n));
  take_lines();
  return true;
}

void HostProcess::take_lines() {
  std::size_t nl;
  // Only whole lines are taken. After the chunk "{}\nab" one event is stored and "ab" waits in
  // pending_ for its line end.
  while ((nl = pending_.find('\n')) != std::string::npos) {
    const std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::istringstream in(line);
    std::string ignored;
    // Valid JSON that is no object, such as a bare 5, counts as a stray too.
    if (Json::parseFromStream(b, in, &v, &ignored) && v.isObject()) {
      result_.events.push_back(v);
    } else {
      result_.strays.push_back(line);
    }
  }
}

bool HostProcess::wait_for(const std::function<bool(const Json::Value&)>& until, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each call scans from the first event, so one that arrived earlier, or already satisfied a
  // previous wait, matches again.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < result_.events.size(); ++seen) {
      if (until(result_.events[seen])) return true;
    }
    // Checked after the scan, so events from the last read still count when the time has just run
    // out.
    if (out_ < 0 || ms_left(deadline) == 0) return false;
    read_some(ms_left(deadline));
  }
}

bool HostProcess::next_stray(std::string* line, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // strays_taken_ outlives the call, so successive calls hand out successive lines.
  while (strays_taken_ >= result_.strays.size()) {
    if (out_ < 0 || ms_left(deadline) == 0) return false;
    read_some(ms_left(deadline));
  }
  *line = result_.strays[strays_taken_++];
  return true;
}

SimLine::SimLine(const std::vector<std::string>& args, int timeout_ms)
    : process(args, QM412C_SIM_PATH) {
  if (!process.next_stray(&path, timeout_ms)) path.clear();
}

void HostProcess::send(int sig) {
  // The guard matters: kill with pid -1 would signal every process the user is allowed to signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

void HostProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::vector<pid_t> HostProcess::children() const {
  std::vector<pid_t> pids;
  if (pid_ <= 0) return pids;
  const std::string id = std::to_string(pid_);
  // Linux keeps this list per thread; the one read here is the main thread's.
  std::istringstream list(slurp("/proc/" + id + "/task/" + id + "/children"));
  for (pid_t p; list >> p;) pids.push_back(p);
  return pids;
}

HostResult HostProcess::finish(int timeout_ms) {
  // One deadline covers both draining and exit. Draining comes first because a child blocked on a
  // full pipe could not exit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_ >= 0 && ms_left(deadline) > 0) read_some(ms_left(deadline));
  int status = 0;
  if (pid_ > 0) {
    bool gone = false;
    while (!gone && ms_left(deadline) > 0) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled or
    // waited for again.
    pid_ = -1;
    // A child killed here keeps status -1 and reports SIGKILL as its signal.
    if (WIFEXITED(status) && gone) result_.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  }
  if (!pending_.empty()) {
    // Completes a last line that ended without a newline, so that take_lines accepts it.
    pending_ += '\n';
    take_lines();
  }
  result_.err = slurp(err_path_);
  return result_;
}

HostResult run_host(const std::vector<std::string>& args, int timeout_ms) {
  HostProcess host(args);
  return host.finish(timeout_ms);
}

HostResult run_sim(const std::vector<std::string>& args, int timeout_ms) {
  HostProcess sim(args, QM412C_SIM_PATH);
  return sim.finish(timeout_ms);
}

LineClient::LineClient(const std::string& path, int baud, char parity, int stop_bits,
                       int response_ms) {
  ctx_ = modbus_new_rtu(path.c_str(), baud, parity, 8, stop_bits);
  if (ctx_ == nullptr) return;
  // Split into seconds and microseconds: 1500 ms becomes 1 and 500000.
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(response_ms / 1000),
                              static_cast<std::uint32_t>(response_ms % 1000) * 1000);
  connected_ = modbus_connect(ctx_) == 0;
}

LineClient::~LineClient() {
  if (ctx_ == nullptr) return;
  if (connected_) modbus_close(ctx_);
  modbus_free(ctx_);
}

std::vector<std::uint16_t> LineClient::read(int slave, int start, int count) {
  std::vector<std::uint16_t> regs(static_cast<std::size_t>(count));
  if (!connected_ || modbus_set_slave(ctx_, slave) != 0 ||
      modbus_read_registers(ctx_, start, count, regs.data()) != count) {
    regs.clear();
  }
  return regs;
}

bool LineClient::write(int slave, int reg, std::uint16_t value) {
  return connected_ && modbus_set_slave(ctx_, slave) == 0 &&
         modbus_write_register(ctx_, reg, value) == 1;
}

bool LineClient::send_raw(const std::vector<std::uint8_t>& frame) {
  return connected_ &&
         modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size())) > 0;
}

float served_float(const std::vector<std::uint16_t>& registers, std::size_t i) {
  // The words 0x0000 and 0x3F80 join to 0x3F800000, which is 1.0. at() throws when either register
  // is missing, as after an unanswered read.
  const std::uint32_t bits = static_cast<std::uint32_t>(registers.at(i)) |
                             static_cast<std::uint32_t>(registers.at(i + 1)) << 16;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

Json::Value meters_scenario(const std::vector<Json::Value>& meters) {
  Json::Value s;
  for (const Json::Value& m : meters) s["meters"].append(m);
  return s;
}

std::string write_file(const std::string& name, const std::string& text) {
  // The temporary stream closes at the end of this statement, so a program started next finds the
  // whole text.
  std::ofstream(name, std::ios::binary) << text;
  return name;
}

std::string write_json(const std::string& name, const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["emitUTF8"] = true;
  return write_file(name, Json::writeString(b, value));
}

Json::Value bench_settings(int retries) {
  Json::Value s;
  s["appSetting"]["b_mode"] = 3;
  Json::Value& m = s["modbus"];
  m["response_timeout_ms"] = 400;
  m["retries"] = retries;
  m["pause_ms"] = 5;
  m["interval_ms"] = 0;
  return s;
}

std::string circuit_signal(int circuit, int field) {
  // Circuit 2, field 1 gives "第2回路A相电流"; field must lie in 0 to 19, as it indexes the table
  // unchecked.
  return "第" + std::to_string(circuit) + kCircuitSuffixes[field];
}

Json::Value distinct_scenario(int rounds, int meter) {
  auto per_round = [rounds](auto value_of) {
    Json::Value list(Json::arrayValue);
    // Rounds count from 1 but the list from 0, so round r's value sits at index r - 1.
    for (int r = 1; r <= rounds; ++r) list.append(value_of(r));
    return list;
  };
  Json::Value s;
  for (int k = 1; k <= 4; ++k) {
    Json::Value& c = s["circuits"][k - 1];
    for (int i = 0; i < 20; ++i) {
      c[kCircuitFields[i]] = per_round([&](int r) { return circuit_value(k, i, r, meter); });
    }
  }
  for (int i = 0; i < 4; ++i) {
    s["voltage"][kVoltageFields[i]] = per_round([&](int r) { return voltage_value(i, r, meter); });
  }
  s["ratio"]["pt_ratio"] = per_round([meter](int r) { return ratio_value(0, r, meter); });
  for (int n = 1; n <= 12; ++n) {
    s["ratio"]["ct_rated_current"][n - 1] =
        per_round([&](int r) { return ratio_value(n, r, meter); });
  }
  return s;
}

Json::Value expected_snapshot(int round, int meter) {
  Json::Value e;
  for (int k = 1; k <= 4; ++k) {
    for (int i = 0; i < 20; ++i)
      e[circuit_signal(k, i)] = as_float(circuit_value(k, i, round, meter));
  }
  for (int i = 0; i < 4; ++i) e[kVoltageNames[i]] = as_float(voltage_value(i, round, meter));
  e["PT"] = ratio_value(0, round, meter);
  for (int n = 1; n <= 12; ++n) {
    e["第" + std::to_string(n) + "回路CT额定电流"] = ratio_value(n, round, meter);
  }
  // A placeholder that makes the member required; its text is not compared.
  e[kUpdateTime] = "";
  return e;
}

std::vector<std::string> snapshot_differences(const Json::Value& snapshot,
                                              const Json::Value& expected) {
  std::vector<std::string> wrong;
  if (!snapshot.isObject()) return {"the snapshot is not an object"};
  static const std::regex kTime(R"(\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2})");
  for (const std::string& key : expected.getMemberNames()) {
    // On a const object a missing key reads as null, which fails the type checks below and is
    // reported.
    const Json::Value& got = snapshot[key];
    if (key == kUpdateTime) {
      if (!got.isString() || !std::regex_match(got.asString(), kTime)) wrong.push_back(key);
    } else if (!got.isNumeric() ||
               static_cast<float>(got.asDouble()) != static_cast<float>(expected[key].asDouble())) {
      // The JSON lines give each value as the shortest text of the meter's float32.
      wrong.push_back(key + " = " + got.toStyledString() + " (served " +
                      expected[key].toStyledString() + ")");
    }
  }
  // The first pass sees only expected names; this one catches extra members.
  for (const std::string& key : snapshot.getMemberNames()) {
    if (!expected.isMember(key)) wrong.push_back("unexpected member " + key);
  }
  return wrong;
}

}  // namespace e2e
