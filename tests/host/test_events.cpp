// Events and their outputs: a stalled output drops its oldest events and holds back no
// publisher; values keep the meter's float32 in their shortest text; times carry the
// UTC offset.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include "event_bus.h"
#include "round_values.h"

namespace {

// Holds its first delivery until released; records what it got.
class StalledSink : public EventSink {
 public:
  // The round is recorded before the wait, so wait_first() can return while this delivery is still
  // held. Waiting gives up the mutex, which lets release() and rounds() in. Once released_ is set,
  // later deliveries pass straight through.
  void deliver(const Event& e) override {
    std::unique_lock<std::mutex> lock(mutex_);
    rounds_.push_back(e.round);
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void finish() override {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  void wait_first() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !rounds_.empty(); });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<long> rounds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rounds_;
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<long> rounds_;
  bool released_ = false;
  bool finished_ = false;
};

class Recorder : public EventSink {
 public:
  // There is no lock here, so the tests read rounds only after bus.close().
  void deliver(const Event& e) override { rounds.push_back(e.round); }
  std::vector<long> rounds;
};

Event round_event(long round) {
  Event e;
  e.round = round;
  return e;
}

TEST(EventOutputs, AStalledOutputDropsItsOldestAndHoldsBackNoOne) {
  auto stalled = std::make_shared<StalledSink>();
  Recorder in_line;
  EventBus bus;
  bus.attach_inline(&in_line);
  OutputQueue& queue = bus.attach("stalled", stalled, 3);
  bus.publish(round_event(0));
  // Event 0 must have left the queue and be inside deliver() before more are published. Otherwise
  // it could still take one of the three places and be dropped itself.
  stalled->wait_first();
  const auto started = std::chrono::steady_clock::now();
  // 1, 2 and 3 fill the queue; then 4 pushes out 1, 5 pushes out 2 and 6 pushes out 3. The sink is
  // not released until later, so a publish that waited for it would not return.
  for (long r = 1; r <= 6; ++r) bus.publish(round_event(r));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(queue.dropped(), 3u);
  // This has to come before close(), by whose return 4, 5 and 6 must be delivered; they cannot be
  // while the sink holds event 0.
  stalled->release();
  bus.close();
  EXPECT_EQ(stalled->rounds(), (std::vector<long>{0, 4, 5, 6}));
  EXPECT_EQ(queue.delivered(), 4u);
  EXPECT_TRUE(stalled->finished());
  EXPECT_EQ(in_line.rounds, (std::vector<long>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(EventOutputs, EveryQueuedOutputGetsEveryEventInOrder) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  EventBus bus;
  // No limit is given, so the count of 500 relies on the default being large enough for an output
  // that lags behind the loop.
  bus.attach("a", a);
  bus.attach("b", b);
  for (long r = 1; r <= 500; ++r) bus.publish(round_event(r));
  bus.close();
  ASSERT_EQ(a->rounds.size(), 500u);
  EXPECT_EQ(a->rounds, b->rounds);
  EXPECT_EQ(a->rounds.back(), 500);
}

std::string written(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  // Nine digits tell any two float32 values apart, but a plain widening of 220.1f to double would
  // come out as 220.100006. Getting 220.1 shows that json_number goes by the shortest text.
  b["precision"] = 9;
  return Json::writeString(b, v);
}

TEST(RoundValueText, ShortestTextReadsBackToTheFloat) {
  // 16777217 is 2^24 + 1, which float32 cannot hold, so the literal is already 16777216.
  // 0.30000001f is the same float as 0.3f, hence the shorter text. 1e-45 and 3.4028235e38 are the
  // two ends of the positive range.
  const struct {
    float value;
    const char* text;
    const char* json;
  } kCases[] = {
      {220.1f, "220.1", "220.1"},
      {220.0f, "220", "220"},
      {0.1f, "0.1", "0.1"},
      {-49.99f, "-49.99", "-49.99"},
      {1e-45f, "1e-45", "1e-45"},
      {3.4028235e38f, "3.4028235e+38", "3.4028235e+38"},
      {16777217.0f, "16777216", "16777216"},
      {0.30000001f, "0.3", "0.3"},
  };
  for (const auto& c : kCases) {
    const std::string text = shortest_text(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text;
    EXPECT_EQ(written(json_number(c.value, text)), c.json) << text;
  }
}

TEST(RoundValueText, WhatIsNotANumberIsNamedAndNullInJson) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(shortest_text(nan), "nan");
  EXPECT_EQ(shortest_text(inf), "inf");
  EXPECT_EQ(shortest_text(-inf), "-inf");
  // JSON has no way to write NaN or infinity as a number.
  EXPECT_EQ(written(json_number(nan, "nan")), "null");
  EXPECT_EQ(written(json_number(-inf, "-inf")), "null");
}

TEST(RoundValueText, ValuesComeFromTheRecordOnce) {
  std::vector<unsigned char> record(373, 0);
  const float ua = 220.1f;
  std::memcpy(&record[324], &ua, sizeof ua);  // voltage_a, little-endian on every target here
  // Low byte first: 0x2C + 0x01 * 256 = 44 + 256 = 300.
  record[340] = 0x2C;                         // pt_ratio 300
  record[341] = 0x01;
  // The year is 0x07E8 = 2024, low byte first. The seven bytes fill 366 to 372, the end of the
  // record.
  const unsigned char stamp[] = {0xE8, 0x07, 3, 5, 7, 4, 9};  // 2024-3-5 7:4:9
  std::memcpy(&record[366], stamp, sizeof stamp);
  const auto v = record_values(record.data(), record.size(), {});
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->values.size(), 97u);
  EXPECT_EQ(v->update_time, "2024-3-5 7:4:9");
  const Json::Value o = values_object(*v);
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["precision"] = 9;
  b["emitUTF8"] = true;
  EXPECT_EQ(Json::writeString(b, o["A相电压"]), "220.1");
  EXPECT_EQ(Json::writeString(b, o["PT"]), "300");
  EXPECT_EQ(Json::writeString(b, o["第4回路反向无功电能"]), "0");
  EXPECT_EQ(o["更新时间"].asString(), "2024-3-5 7:4:9");
  // With 372 bytes the last byte of the time stamp would be missing, so the whole record is
  // refused.
  EXPECT_EQ(record_values(record.data(), 372, {}), nullptr);
  EXPECT_EQ(record_values(nullptr, 373, {}), nullptr);
}

TEST(WallClockText, LocalTimeWithItsUtcOffset) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate what getenv returned. Afterwards old serves
  // only to tell an unset TZ from an empty one, as saved is empty for both.
  const std::string saved = old != nullptr ? old : "";
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709593449120));
  // POSIX TZ counts hours west of Greenwich as positive, so the sign is the reverse of the one in
  // the text: CST-8 gives +08:00 and moves 23:04 to 07:04 the next day, while NST+3:30 gives
  // -03:30 and 19:34.
  const struct {
    const char* tz;
    const char* text;
  } kCases[] = {
      {"UTC0", "2024-03-04T23:04:09.120+00:00"},
      {"CST-8", "2024-03-05T07:04:09.120+08:00"},
      {"NST+3:30", "2024-03-04T19:34:09.120-03:30"},
  };
  for (const auto& c : kCases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the changed TZ.
    tzset();
    EXPECT_EQ(iso8601(t), c.text) << c.tz;
  }
  // TZ belongs to the whole process, so it is put back for the tests that run after this one.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
