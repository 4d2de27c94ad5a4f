// The snapshot between the host's two threads: rounds complete on the receive thread while
// the control thread rebuilds and exports the snapshot. Each round's values carry its
// number, so a snapshot that mixed two rounds shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "test_support.h"

using namespace testing_support;

namespace {

constexpr int kRounds = 200;

// Both threads write lines; the standard stream, synchronised with stdio, may take them
// from both, so its output goes to /dev/null rather than into a capture buffer.
class SilenceStdout {
 public:
  SilenceStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~SilenceStdout() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  SilenceStdout(const SilenceStdout&) = delete;
  SilenceStdout& operator=(const SilenceStdout&) = delete;

 private:
  int saved_;
};

// Round r: floats 1000 r, 1000 r + 1, ...; ratios r, r + 1, ...; completed r seconds after
// the clock's start.
std::string time_text(const boost::posix_time::ptime& t) {
  const boost::gregorian::date d = t.date();
  const boost::posix_time::time_duration tod = t.time_of_day();
  std::ostringstream out;
  out << d.year() << "-" << d.month().as_number() << "-" << d.day() << " " << tod.hours() << ":"
      << tod.minutes() << ":" << tod.seconds();
  return out.str();
}

// Empty when `snap` is wholly the snapshot of one round, whose number goes to `round`.
std::string check(const Json::Value& snap, const boost::posix_time::ptime& start, int* round) {
  if (!snap.isObject() || snap.size() != 98) return "not 98 members: " + snap.toStyledString();
  const double base = snap["第1回路号"].asDouble();
  const int r = static_cast<int>(base / 1000);
  if (r < 1 || r > kRounds || base != 1000.0 * r) return "no round's base: " + std::to_string(base);
  *round = r;
  std::string fault;
  auto expect = [&](const std::string& key, double want) {
    if (fault.empty() && !(snap[key].isDouble() && snap[key].asDouble() == want)) {
      fault = key + " is " + snap[key].toStyledString() + " in round " + std::to_string(r);
    }
  };
  const char* const quantities[20] = {
      "号",          "A相电流",      "B相电流",      "C相电流",      "零序电流",
      "A相有功功率", "B相有功功率",  "C相有功功率",  "总有功功率",   "A相无功功率",
      "B相无功功率", "C相无功功率",  "总无功功率",   "总功率因数",   "总有功电能",
      "总无功电能",  "正向有功电能", "反向有功电能", "正向无功电能", "反向无功电能"};
  for (int c = 0; c < 4; ++c) {
    for (int q = 0; q < 20; ++q) {
      expect("第" + std::to_string(c + 1) + "回路" + quantities[q], base + 20 * c + q);
    }
  }
  const char* const voltages[4] = {"A相电压", "B相电压", "C相电压", "频率"};
  for (int i = 0; i < 4; ++i) expect(voltages[i], base + 80 + i);
  expect("PT", r);
  for (int n = 1; n <= 12; ++n) expect("第" + std::to_string(n) + "回路CT额定电流", r + n);
  const std::string when = time_text(start + boost::posix_time::seconds(r));
  if (fault.empty() && snap["更新时间"] != Json::Value(when)) {
    fault = "更新时间 " + snap["更新时间"].toStyledString() + " in round " + std::to_string(r);
  }
  return fault;
}

struct Seen {
  int reads = 0;
  int before_first_round = 0;
  int rounds_seen = 0;
  int last_round = 0;
  std::vector<std::string> faults;
};

// One export of the snapshot, checked.
void read_once(HALVIK_PRESK_QM412C& device, const boost::posix_time::ptime& start,
               std::vector<char>& text, Seen& seen) {
  int size = 0;
  if (device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size) !=
      0) {
    seen.faults.push_back("801 failed");
    return;
  }
  ++seen.reads;
  Json::Value snap;
  std::istringstream in(std::string(text.data(), static_cast<std::size_t>(size)));
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &snap, &errors)) {
    seen.faults.push_back("not JSON");
    return;
  }
  if (snap.isNull()) {
    ++seen.before_first_round;
    return;
  }
  int round = 0;
  const std::string fault = check(snap, start, &round);
  if (!fault.empty()) {
    seen.faults.push_back(fault);
    return;
  }
  if (round < seen.last_round) {
    seen.faults.push_back("round " + std::to_string(round) + " after " +
                          std::to_string(seen.last_round));
  }
  if (round != seen.last_round) ++seen.rounds_seen;
  seen.last_round = round;
}

class SnapshotThreads : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(SnapshotThreads, EverySnapshotReadBelongsToOneRound) {
  ScratchDir dir;
  Rig rig;
  const boost::posix_time::ptime start = rig.clock.local;
  Seen seen;
  {
    SilenceStdout quiet;
    Json::Value settings;
    settings["appSetting"]["b_mode"] = GetParam();
    ASSERT_TRUE(rig.device->InitSetting(settings));

    std::atomic<bool> done{false};
    std::atomic<long> iterations{0};
    // The receive thread alone moves the clock: one second per round. Half-way through each
    // round it waits for a turn of the control thread, which then sees a record that holds
    // blocks of two rounds; the rest of the round overlaps the control thread's next turn.
    std::thread receiver([&] {
      for (int r = 1; r <= kRounds; ++r) {
        rig.clock.advance(1);
        const std::vector<Bytes> frames =
            round_frames(1000.0f * static_cast<float>(r), static_cast<std::uint16_t>(r));
        for (std::size_t i = 0; i < frames.size(); ++i) {
          if (i == frames.size() / 2) {
            const long turn = iterations.load();
            while (iterations.load() == turn) std::this_thread::yield();
          }
          Bytes frame = frames[i];
          rig.device->process(frame.data(), static_cast<unsigned>(frame.size()));
          std::this_thread::yield();
        }
      }
      done.store(true);
    });
    std::vector<char> text(1 << 16);
    while (!done.load()) {
      if (seen.faults.size() < 5) read_once(*rig.device, start, text, seen);
      rig.device->GenJsonData();
      ++iterations;
    }
    receiver.join();
    read_once(*rig.device, start, text, seen);
  }
  for (const std::string& f : seen.faults) ADD_FAILURE() << f;
  EXPECT_EQ(seen.last_round, kRounds) << "the last read follows the last round";
  EXPECT_EQ(rig.sink.published.size(), static_cast<std::size_t>(kRounds));
  RecordProperty("reads", seen.reads);
  RecordProperty("rounds_seen", seen.rounds_seen);
}

// Mode 3 builds no snapshot at the round, so only the control thread rebuilds; in mode 1
// both threads do.
INSTANTIATE_TEST_SUITE_P(Modes, SnapshotThreads, ::testing::Values(3, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Mode" + std::to_string(p.param);
                         });
