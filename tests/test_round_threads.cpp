// Rounds completed on two threads at once: the receive thread completes rounds from frames
// while another thread restores a cached record, which runs a round of its own. One round
// ends at a time: every record published and saved holds the bytes of one round, and every
// batch entry reaches the host once.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record_codec.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The records and batches the host is handed, from either thread; the alarm transitions
// the device reported, counted the way the host's batch records them.
class RoundSink : public HostSink {
 public:
  void on_publish(std::uint32_t, int, const unsigned char* data, int length, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    published.emplace_back(data, data + length);
  }
  void on_history(std::uint32_t, const unsigned char* data, int length) override {
    std::lock_guard<std::mutex> lock(mutex);
    saved.emplace_back(data, data + length);
  }
  void on_check_threshold_bool(std::uint32_t, int, const std::string&, const std::string&,
                               const std::string&, const std::string&, bool alarmed,
                               unsigned short) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (alarmed != raised) ++transitions;
    raised = alarmed;
  }
  bool on_batch(std::uint32_t, const std::vector<rule_value>& batch) override {
    if (during_batch) during_batch();
    std::lock_guard<std::mutex> lock(mutex);
    batch_sizes.push_back(batch.size());
    return false;
  }

  std::mutex mutex;
  std::vector<Bytes> published, saved;
  std::vector<std::size_t> batch_sizes;
  int transitions = 0;
  bool raised = false;
  std::function<void()> during_batch;
};

// Frames of a round whose phase A voltage is `volts`; every other float is the round's
// base plus its place, so a record that mixes rounds shows.
std::vector<Bytes> voltage_round(float volts) {
  const float base = volts - 80.0f;
  return round_frames(base, static_cast<std::uint16_t>(volts));
}

// A cached record: every float 7.25, every ratio 7.
Bytes cached_record() {
  Bytes rec(373, 0);
  for (std::size_t off = qm412c::kCircuitOffset; off < qm412c::kRatioOffset; off += 4) {
    std::uint32_t bits;
    const float v = 7.25f;
    std::memcpy(&bits, &v, sizeof bits);
    qm412c::store_u32le(rec.data() + off, bits);
  }
  for (std::size_t off = qm412c::kRatioOffset; off < qm412c::kUpdateTimeOffset; off += 2) {
    rec[off] = 7;
  }
  return rec;
}

// Empty when the measurements of `rec` are those of the cached record or of one round of
// voltage_round; else what is wrong.
std::string one_round(const Bytes& rec) {
  if (rec.size() != 373) return "length " + std::to_string(rec.size());
  const Bytes cache = cached_record();
  if (std::equal(rec.begin() + 4, rec.begin() + 366, cache.begin() + 4)) return "";
  const float base = qm412c::load_f32le(rec.data() + qm412c::kCircuitOffset);
  for (std::size_t i = 0; i < 84; ++i) {
    const float v = qm412c::load_f32le(rec.data() + qm412c::kCircuitOffset + 4 * i);
    if (v != base + static_cast<float>(i)) {
      return "float " + std::to_string(i) + " is " + std::to_string(v) + " in a round of " +
             std::to_string(base);
    }
  }
  const unsigned ratio = qm412c::load_u16le(rec.data() + qm412c::kRatioOffset);
  for (std::size_t i = 0; i < 13; ++i) {
    if (qm412c::load_u16le(rec.data() + qm412c::kRatioOffset + 2 * i) != ratio + i) {
      return "ratio " + std::to_string(i) + " of another round";
    }
  }
  return "";
}

// Mode 5, one upper limit on phase A: 240 V raises it, 220 V clears it.
struct TwoThreadRig {
  Rig rig;
  RoundSink sink;

  TwoThreadRig() {
    rig.controller->set_sink(&sink);
    Json::Value settings;
    std::istringstream(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"ua": {
        "ID": "0418101", "SignalName": "A相电压",
        "UpValue": "230", "UpReconverValue": "225", "UpAlarmLevel": "2"}}})") >>
        settings;
    CaptureStdout quiet;
    EXPECT_TRUE(rig.device->InitSetting(settings));
  }

  void expect_whole_rounds() {
    for (const Bytes& rec : sink.published) ASSERT_EQ(one_round(rec), "") << "published";
    for (const Bytes& rec : sink.saved) ASSERT_EQ(one_round(rec), "") << "saved";
    EXPECT_EQ(sink.published.size(), sink.saved.size());
    EXPECT_EQ(sink.batch_sizes.size(), sink.published.size());
    std::size_t entries = 0;
    for (std::size_t n : sink.batch_sizes) {
      EXPECT_LE(n, 1u) << "a batch holds another round's entry";
      entries += n;
    }
    EXPECT_EQ(entries, static_cast<std::size_t>(sink.transitions));
  }
};

}  // namespace

// Rounds alternating 220 V and 240 V on the receive thread, cache restores in a loop on
// another: the device survives and every round stays whole.
TEST(RoundThreads, ConcurrentRoundsAndCacheRestoresStayWhole) {
  TwoThreadRig t;
  DiscardStdout quiet;
  const Bytes cache = cached_record();
  std::atomic<bool> done{false};
  std::atomic<int> restores{0};
  std::thread restorer([&] {
    while (!done.load()) {
      EXPECT_TRUE(t.rig.device->LoadFromCache(cache.data(), static_cast<int>(cache.size())));
      restores.fetch_add(1);
    }
  });
  constexpr int kRounds = 3000;
  const std::vector<Bytes> low = voltage_round(220.0f), high = voltage_round(240.0f);
  for (int n = 0; n < kRounds; ++n) drive(*t.rig.device, n % 2 == 0 ? high : low);
  // Rounds of both kinds, however the threads were scheduled.
  while (restores.load() < 10) std::this_thread::yield();
  done.store(true);
  restorer.join();
  t.expect_whole_rounds();
  EXPECT_EQ(t.sink.published.size(), static_cast<std::size_t>(kRounds + restores.load()));
}

// A cache restore arriving while a round hands its batch to the host waits for that round:
// it neither empties that batch nor hands it over again with its own.
TEST(RoundThreads, CacheRestoreDuringTheBatchCheckWaitsForTheRound) {
  TwoThreadRig t;
  DiscardStdout quiet;
  const Bytes cache = cached_record();
  std::thread restorer;
  std::atomic<bool> started{false};
  std::mutex m;
  std::condition_variable cv;
  bool restored = false;
  t.sink.during_batch = [&] {
    if (started.exchange(true)) return;
    restorer = std::thread([&] {
      t.rig.device->LoadFromCache(cache.data(), static_cast<int>(cache.size()));
      std::lock_guard<std::mutex> lock(m);
      restored = true;
      cv.notify_all();
    });
    // Long enough for the restore to run its whole round if nothing holds it back.
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return restored; });
    EXPECT_FALSE(restored) << "a round completed inside another";
  };
  drive(*t.rig.device, voltage_round(240.0f));
  restorer.join();
  t.expect_whole_rounds();
  EXPECT_EQ(t.sink.batch_sizes, (std::vector<std::size_t>{1, 1}));
}
