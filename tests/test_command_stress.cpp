// The two host threads at full speed: the receive thread completes rounds from frames while
// the control thread exports the snapshot and issues writes and host commands. Every
// exported snapshot must hold the values of exactly one round.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "circuit_signals.h"
#include "scratch_dir.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(1500);
const boost::posix_time::ptime kStart{boost::gregorian::date(2024, 3, 5),
                                      boost::posix_time::time_duration(7, 4, 9)};

// Round n completes at kStart + n seconds; both threads read the clock.
class RoundClock : public DeviceClock {
 public:
  boost::posix_time::ptime local_now() const override {
    return kStart + boost::posix_time::seconds(round_.load());
  }
  std::time_t epoch_now() const override { return 1709622249 + round_.load(); }
  void set_round(long n) { round_.store(n); }

 private:
  std::atomic<long> round_{0};
};

// Counts what the host is handed, from either thread.
class CountingSink : public HostSink {
 public:
  void on_publish(std::uint32_t, int kind, const unsigned char*, int length, bool) override {
    if (kind != 5156 || length != 373) ++bad_publications;
    ++publications;
  }
  int on_control(std::uint32_t, int, const void*, int, void*, int, int&) override {
    ++controls;
    return 0;
  }
  std::atomic<int> publications{0}, bad_publications{0}, controls{0};
};

// The register data of round n: floats base, base + 1, ... and ratios ratio, ratio + 1, ...
// All exact in single precision, and told apart by the round's time stamp.
float round_base(long n) {
  return static_cast<float>((n % 100000) * 128);
}
std::uint16_t round_ratio(long n) {
  return static_cast<std::uint16_t>(n % 50000);
}

// Every signal of the snapshot, in the driver's order.
std::vector<std::string> signal_names() {
  std::vector<std::string> names(qm412c::circuit_names().begin(), qm412c::circuit_names().end());
  for (const char* v : qm412c::kVoltageNames) names.emplace_back(v);
  names.emplace_back(qm412c::kPtName);
  names.insert(names.end(), qm412c::ct_names().begin(), qm412c::ct_names().end());
  names.emplace_back(qm412c::kUpdateTimeName);
  return names;
}

// Empty when `text` is the snapshot of one round, else what is wrong with it.
std::string check_snapshot(const std::string& text, long* round) {
  Json::Value snap;
  if (!Json::Reader().parse(text, snap) || !snap.isObject()) return "not a JSON object: " + text;
  if (snap.size() != 98) return "has " + std::to_string(snap.size()) + " members";
  if (!snap[qm412c::kUpdateTimeName].isString()) return "no update time";
  unsigned y, mo, d, h, mi, s;
  if (std::sscanf(snap[qm412c::kUpdateTimeName].asCString(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h,
                  &mi, &s) != 6) {
    return "update time " + snap[qm412c::kUpdateTimeName].asString();
  }
  const boost::posix_time::ptime t(
      boost::gregorian::date(static_cast<unsigned short>(y), static_cast<unsigned short>(mo),
                             static_cast<unsigned short>(d)),
      boost::posix_time::time_duration(h, mi, s));
  const long n = static_cast<long>((t - kStart).total_seconds());
  *round = n;
  const std::vector<std::string> names = signal_names();
  for (std::size_t i = 0; i < names.size() - 1; ++i) {
    double want;
    if (i < 84) {
      want = static_cast<double>(round_base(n) + static_cast<float>(i));
    } else {
      want = static_cast<double>(round_ratio(n) + (i - 84));
    }
    const Json::Value& v = snap[names[i]];
    if (!v.isNumeric() || v.asDouble() != want) {
      return names[i] + " is " + v.toStyledString() + " in round " + std::to_string(n) + ", not " +
             std::to_string(want);
    }
  }
  return "";
}

// Mode 1: an "AI" rule for every signal of the snapshot.
void write_full_rule_file(const ScratchDir& dir) {
  std::ostringstream ini;
  ini << "[AI]\n";
  const std::vector<std::string> names = signal_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    ini << names[i] << " = 04181" << 10000 + i << "," << names[i] << "\n";
  }
  ini << "[ALARM]\n0418301001 = 电压越限\n";
  dir.write("ini/halvik_presk_qm412c.ini", ini.str());
}

// Mode 5: the four limits on every signal; the upper one is crossed in some rounds.
Json::Value full_limit_settings() {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = "5";
  const std::vector<std::string> names = signal_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    Json::Value& s = settings["thresholdSetting"]["s" + std::to_string(i)];
    s["ID"] = "04181" + std::to_string(10000 + i);
    s["SignalName"] = names[i];
    const char* limits[][3] = {{"UpValue", "UpReconverValue", "UpAlarmLevel"},
                               {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel"},
                               {"LowValue", "LowReconverValue", "LowAlarmLevel"},
                               {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel"}};
    const char* values[][2] = {
        {"6400000", "3200000"}, {"9000000", "8000000"}, {"100", "200"}, {"10", "20"}};
    for (std::size_t k = 0; k < 4; ++k) {
      s[limits[k][0]] = values[k][0];
      s[limits[k][1]] = values[k][1];
      s[limits[k][2]] = std::to_string(k + 1);
    }
  }
  return settings;
}

struct StressResult {
  long rounds = 0;
  long exports = 0;
  long commands = 0;
  std::vector<std::string> faults;
};

StressResult storm(HALVIK_PRESK_QM412C& device, RoundClock& clock) {
  StressResult result;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};

  // The receive thread: whole rounds, each one second after the one before.
  std::thread receiver([&] {
    for (long n = 1; !stop.load(); ++n) {
      clock.set_round(n);
      drive(device, round_frames(round_base(n), round_ratio(n)));
      rounds.store(n);
    }
  });

  // The control thread: the commands in turn, as fast as they return.
  const std::uint16_t single[2] = {0x0100, 7};
  const std::uint16_t multiple[4] = {0x0200, 1, 2, 3};
  std::vector<char> text(1 << 16);
  const void* first_address = nullptr;
  long last_round = 0;
  const auto end = std::chrono::steady_clock::now() + kRunTime;
  for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
    int size = 0;
    switch (i % 5) {
      case 0: {
        if (device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()),
                                   size) != 0) {
          result.faults.push_back("801 failed, size " + std::to_string(size));
          break;
        }
        long n = 0;
        const std::string fault =
            check_snapshot(std::string(text.data(), static_cast<std::size_t>(size)), &n);
        if (!fault.empty()) result.faults.push_back(fault);
        // Snapshots never go back in time.
        if (n < last_round)
          result.faults.push_back("round " + std::to_string(n) + " after " +
                                  std::to_string(last_round));
        last_round = n;
        ++result.exports;
        break;
      }
      case 1: {
        void* address = nullptr;
        if (device.DeviceIoControl(803, nullptr, 0, &address, sizeof address, size) != 0 ||
            size != static_cast<int>(sizeof address) || address == nullptr) {
          result.faults.push_back("803 failed");
        }
        if (first_address == nullptr) first_address = address;
        if (address != first_address) result.faults.push_back("803 moved");
        break;
      }
      case 2:
        device.DeviceIoControl(206, single, sizeof single, nullptr, 0, size);
        break;
      case 3:
        device.DeviceIoControl(210, multiple, sizeof multiple, nullptr, 0, size);
        break;
      case 4: {
        std::int32_t outcome = 0;
        device.DeviceIoControl(999, nullptr, 0, &outcome, sizeof outcome, size);
        if (outcome != -1 && outcome != 1 && outcome != 3) {
          result.faults.push_back("write outcome " + std::to_string(outcome));
        }
        break;
      }
    }
    ++result.commands;
    if (result.faults.size() > 5) break;
  }
  stop.store(true);
  receiver.join();
  result.rounds = rounds.load();
  return result;
}

struct ModeCase {
  const char* name;
  int mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandStress : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CommandStress, EveryExportedSnapshotIsOneWholeRound) {
  ScratchDir dir;
  write_full_rule_file(dir);
  Rig rig;
  RoundClock clock;
  CountingSink sink;
  rig.controller->set_sink(&sink);
  rig.device->set_clock(&clock);
  StressResult result;
  {
    DiscardStdout quiet;
    Json::Value settings;
    if (GetParam().mode == 5) settings = full_limit_settings();
    if (GetParam().mode == 3) settings["appSetting"]["b_mode"] = "3";
    ASSERT_TRUE(rig.device->InitSetting(settings));
    ASSERT_EQ(rig.device->rule_mode(), GetParam().mode);
    // A first round, so that every export has a snapshot to give.
    drive(*rig.device, round_frames(round_base(0), round_ratio(0)));
    result = storm(*rig.device, clock);
  }
  for (const std::string& f : result.faults) ADD_FAILURE() << f;
  EXPECT_GE(result.rounds, 10);
  EXPECT_GE(result.exports, 10);
  EXPECT_EQ(sink.bad_publications.load(), 0);
  EXPECT_GT(sink.controls.load(), 0);
  // A write may swallow the response of a round in flight; every other round is
  // published.
  EXPECT_GT(sink.publications.load(), 0);
  EXPECT_LE(sink.publications.load(), result.rounds + 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandStress,
                         // Mode 3 builds no snapshot in the round: every one is built on the
                         // control thread, from the record of a round already completed.
                         ::testing::Values(ModeCase{"RuleFile", 1}, ModeCase{"Limits", 5},
                                           ModeCase{"IdentityTables", 3}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
