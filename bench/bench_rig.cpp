/*
 * Drives one device entirely in memory, so that an operation can be repeated without a meter or a
 * gateway. The Rig constructor sets the device up for a rule mode and asks it for its read plan,
 * from which it builds every frame in advance; an operation then only replays stored bytes. The
 * clock, the sink and the controller are shared with the device and outlive it. The case table at
 * the end binds plain functions on a Rig to names, which the drivers look up or walk through.
 */
#include "bench_rig.h"

#include <json/value.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "circuit_signals.h"
#include "modbus_frame.h"

namespace qm412c_bench {
namespace {

constexpr unsigned kDataId = 17;
constexpr int kExportText = 801;

// Every key of the snapshot, in the driver's order: 80 circuit signals, the voltages and
// the frequency, PT, the twelve CT ratings and the update time.
std::vector<std::string> snapshot_keys() {
  // The position in this list is the signal's number: the limits and the rule file both pair
  // keys[i] with signal_id(i), so a change of order moves both alike.
  std::vector<std::string> keys(qm412c::circuit_names().begin(), qm412c::circuit_names().end());
  for (const char* v : qm412c::kVoltageNames) keys.emplace_back(v);
  keys.emplace_back(qm412c::kPtName);
  keys.insert(keys.end(), qm412c::ct_names().begin(), qm412c::ct_names().end());
  keys.emplace_back(qm412c::kUpdateTimeName);
  return keys;
}

std::string signal_id(std::size_t i) {
  // Index 7 gives "0101100007"; the padding keeps the width constant up to index 999.
  char id[32];
  std::snprintf(id, sizeof id, "0101100%03zu", i);
  return id;
}

// The four limits of every signal: the upper one stays raised (every value is above 50),
// the other three stay clear.
Json::Value limit_settings() {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = "5";
  Json::Value& table = settings["thresholdSetting"];
  const std::vector<std::string> keys = snapshot_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Json::Value& s = table["signal" + std::to_string(i)];
    s["ID"] = signal_id(i);
    s["SignalName"] = keys[i];
    s["UpValue"] = "50";
    s["UpReconverValue"] = "40";
    s["UpAlarmLevel"] = "1";
    s["Up2Value"] = "1000000";
    s["Up2ReconverValue"] = "900000";
    s["Up2AlarmLevel"] = "2";
    s["LowValue"] = "10";
    s["LowReconverValue"] = "12";
    s["LowAlarmLevel"] = "3";
    s["Low2Value"] = "5";
    s["Low2ReconverValue"] = "6";
    s["Low2AlarmLevel"] = "4";
  }
  return settings;
}

// The rule file "./ini/17.ini" in a directory of its own, which InitSetting reads as its
// working directory; removed again afterwards.
class RuleFileDir {
 public:
  RuleFileDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qm412c-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string ini_dir = dir_ + "/ini";
    path_ = ini_dir + "/" + std::to_string(kDataId) + ".ini";
    if (::mkdir(ini_dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
    // The stream closes when the constructor ends, so the file is complete on disk before
    // InitSetting can read it.
    std::ofstream out(path_);
    out << "[AI]\n";
    const std::vector<std::string> keys = snapshot_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out << keys[i] << " = " << signal_id(i) << ",signal " << i << "\n";
    }
    out << "[ALARM]\nalarm0 = 0101300001,over limit\n";
    if (!out) throw std::runtime_error("cannot write " + path_);
    // The old directory is saved before it is left, since the destructor has to return there.
    if (::getcwd(old_cwd_, sizeof old_cwd_) == nullptr || ::chdir(dir_.c_str()) != 0) {
      throw std::runtime_error("cannot enter " + dir_);
    }
  }
  ~RuleFileDir() {
    // Going back comes first, so that the process is not left in a deleted directory. The paths
    // begin at /tmp and still resolve afterwards; rmdir takes only empty directories, hence file,
    // "ini", then parent.
    if (::chdir(old_cwd_) != 0) std::perror("chdir");
    std::remove(path_.c_str());
    ::rmdir((dir_ + "/ini").c_str());
    ::rmdir(dir_.c_str());
  }
  RuleFileDir(const RuleFileDir&) = delete;
  RuleFileDir& operator=(const RuleFileDir&) = delete;

 private:
  std::string dir_, path_;
  char old_cwd_[4096] = {};
};

// Appends the low word first: 100.25f is 0x42C88000 and becomes the registers 0x8000, 0x42C8.
void put_float(std::vector<std::uint16_t>& regs, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  regs.push_back(static_cast<std::uint16_t>(bits & 0xFFFFu));
  regs.push_back(static_cast<std::uint16_t>(bits >> 16));
}

// A length of 0 is taken as a failed build. The bytes are copied out because the caller reuses one
// buffer for every frame.
std::vector<unsigned char> frame(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) throw std::logic_error("frame not formed");
  return std::vector<unsigned char>(bytes, bytes + n);
}

}  // namespace

void SteppingClock::advance() {
  local_ += boost::posix_time::seconds(1);
  ++epoch_;
}

QuietStdout::QuietStdout() : old_(std::cout.rdbuf()) {
  null_.open("/dev/null", std::ios::out);
  std::cout.rdbuf(&null_);
}

// Runs before null_ is destroyed, so std::cout never points at a dead buffer. Nested instances
// must end in reverse order.
QuietStdout::~QuietStdout() {
  std::cout.rdbuf(old_);
}

Rig::Rig(int mode)
    : controller_(std::make_shared<SMDController>(&sink_, nullptr)),
      device_(std::make_unique<HALVIK_PRESK_QM412C>()),
      out_(64 * 1024) {
  device_->set_clock(&clock_);
  device_->Init(controller_, kDataId, Json::Value());
  device_->InitV();
  if (mode == 5) {
    device_->InitSetting(limit_settings());
  } else {
    Json::Value settings;
    settings["appSetting"]["b_mode"] = std::to_string(mode);
    if (mode == 1) {
      // Lives just for this block: the file is there while InitSetting reads it, and the old
      // working directory is back right after.
      RuleFileDir dir;
      device_->InitSetting(settings);
    } else {
      device_->InitSetting(settings);
    }
  }

  // The default read plan, answered with distinct values above every lower limit, which
  // move by a quarter from one round to the next.
  const ModbusSettings& plan = device_->modbus_settings();
  std::uint8_t buffer[smd::kMaxAdu];
  const ReadRequest& first = plan.reads.front();
  for (std::size_t set = 0; set < kValueSets; ++set) {
    std::vector<Frame> frames;
    // The request goes in at index 0, so the responses start at index 1, which circuit_frame
    // relies on.
    frames.push_back(
        frame(buffer, smd::build_read_request(buffer, sizeof buffer, plan.slave, first.function,
                                              first.start, first.count)));
    // Set 0 starts at 100.25 and set 1 at 100.50. Within a set the value grows by 1 per float
    // across all reads, so no two floats of a round are equal.
    float value = 100.25f + 0.25f * static_cast<float>(set);
    std::uint16_t rating = static_cast<std::uint16_t>(100 + set);
    for (const ReadRequest& read : plan.reads) {
      std::vector<std::uint16_t> regs;
      // An even register count is filled with floats of two registers each, which therefore fit
      // exactly; an odd count is filled with single-register ratings.
      if (read.count % 2 == 0) {
        while (regs.size() < read.count) put_float(regs, value++);
      } else {
        while (regs.size() < read.count) regs.push_back(rating++);
      }
      frames.push_back(
          frame(buffer, smd::build_read_response(buffer, sizeof buffer, plan.slave, read.function,
                                                 regs.data(), regs.size())));
    }
    rounds_.push_back(std::move(frames));
  }
  // A byte copy of the record as it stands after the set-up, before any frame has been processed.
  cache_.assign(sizeof(HALVIK_PRESK_QM412C_Data_t), 0);
  std::memcpy(cache_.data(), &device_->record(), cache_.size());
}

Rig::~Rig() = default;

void Rig::round() {
  clock_.advance();
  for (Frame& f : rounds_[next_round_]) {
    device_->process(f.data(), static_cast<unsigned int>(f.size()));
  }
  // After set 63 the cycle starts again at set 0.
  next_round_ = (next_round_ + 1) % kValueSets;
}

void Rig::circuit_frame() {
  device_->RefreshStatus();
  Frame& f = rounds_[0][1];
  // The same bytes each time, and the clock stands still, unlike in round().
  device_->process(f.data(), static_cast<unsigned int>(f.size()));
}

int Rig::control(int code) {
  int size = 0;
  return device_->DeviceIoControl(code, nullptr, 0, out_.data(), static_cast<int>(out_.size()),
                                  size);
}

bool Rig::load_from_cache() {
  clock_.advance();
  return device_->LoadFromCache(cache_.data(), static_cast<int>(cache_.size()));
}

namespace {

void round(Rig& r) {
  r.round();
}
void circuit_frame(Rig& r) {
  r.circuit_frame();
}
void gen_json(Rig& r) {
  r.gen_json();
}
void export_text(Rig& r) {
  r.control(kExportText);
}
// The set-up of "export_again": one export is already done for the current round before the
// measured ones begin.
void round_and_export(Rig& r) {
  r.round();
  r.control(kExportText);
}
void load_from_cache(Rig& r) {
  r.load_from_cache();
}

}  // namespace

// A row without a `prepare` repeats its operation on whatever state the last one left; that is the
// difference between "export_new" and "export_again".
const Case kCases[] = {
    {"frame", "one response frame through process", 3, nullptr, nullptr, circuit_frame},
    {"round_mode3", "one round, mode 3", 3, nullptr, nullptr, round},
    {"round_mode1", "one round, mode 1, 98 AI entries", 1, nullptr, nullptr, round},
    {"round_mode5", "one round, mode 5, 4 x 98 limits", 5, nullptr, nullptr, round},
    {"genjson", "GenJsonData after a new round", 3, nullptr, round, gen_json},
    {"export_new", "801 after a new round", 3, nullptr, round, export_text},
    {"export_again", "801 again within the same round", 3, round_and_export, nullptr, export_text},
    {"load_from_cache", "LoadFromCache, mode 3", 3, nullptr, nullptr, load_from_cache},
};
const std::size_t kCaseCount = sizeof kCases / sizeof kCases[0];

// Needs an exact match and gives null for an unknown name; the result points into the static table
// and is not to be freed.
const Case* find_case(const std::string& name) {
  for (const Case& c : kCases) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace qm412c_bench
