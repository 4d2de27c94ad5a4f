// The round event's JSON line written from the pre-formed texts must be the very bytes
// JsonCpp's stream writer makes of the same event.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvik_presk_qm412c_data.h"
#include "host_report.h"
#include "round_event_line.h"
#include "round_values.h"

namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Every field but the values is fixed, so a mismatch points at the values or at what a test
// overwrites afterwards. A null pointer is accepted and gives an event without values.
Event round_event(std::shared_ptr<const RoundValues> values) {
  Event e;
  e.kind = EventKind::round;
  e.line = "line-a";
  e.has_meter = true;
  e.data_id = 7;
  e.round = 12;
  e.duration_ms = 148;
  e.errors = 2;
  e.state = MeterState::backoff;
  e.values = std::move(values);
  return e;
}

// The device's own shape: every signal of a record, named as the snapshot names them.
std::shared_ptr<RoundValues> device_values() {
  // The zeroed record has exactly the struct's size and serves only to obtain the signal list with
  // its names. The result is dereferenced unchecked, so the record must be one that record_values
  // accepts. The copy gives the caller an object whose values it may overwrite.
  const std::vector<unsigned char> record(sizeof(HALVIK_PRESK_QM412C_Data_t), 0);
  auto v = std::make_shared<RoundValues>(*record_values(record.data(), record.size(), {}));
  return v;
}

RoundValues with_values(std::vector<SignalValue> values, std::string stamp) {
  RoundValues v;
  v.values = std::move(values);
  v.update_time = std::move(stamp);
  return v;
}

// Keeps the number and its text in step. Cases that need a text disagreeing with its number build
// SignalValue directly instead.
SignalValue value(const char* name, float x) {
  return SignalValue{name, x, shortest_text(x)};
}

TEST(RoundEventLine, SameBytesAsTheWriterForATableOfEvents) {
  const struct {
    const char* what;
    RoundValues values;
    const char* line;
    bool has_meter;
  } kCases[] = {
      {"numbers where printing goes wrong",
       with_values(
           {value("a", 220.1f), value("b", -0.0f), value("c", 1e-45f), value("d", 0.0001f),
            value("e", 1e-5f), value("f", 123456.7f), value("g", 3.4028235e38f), value("h", 1e16f),
            value("i", 16777216.0f), value("j", 0.1f), value("k", -49.99f),
            value("l", 1.1754944e-38f), value("m", 9e15f), value("n", 8.9999999e15f),
            value("o", 123456789.0f), value("p", 0.000123f), value("q", 1.5f)},
           "2024-3-5 7:4:9"),
       "line-a", true},
      {"what is not a number",
       with_values({value("nan", kNan), value("inf", kInf), value("-inf", -kInf)}, ""), "x", true},
      {"texts that are no shortest text",
       with_values({SignalValue{"a", 0.5f, "abc"}, SignalValue{"b", 0.25f, "0.2500000000001"},
                    SignalValue{"c", 0.75f, ""}, SignalValue{"d", 2.5f, "2.5e"}},
                   ""),
       "line", true},
      {"names out of order, twice, and the stamp's own",
       with_values({value("z", 1.5f), value("a", 2.5f), value("z", 3.5f), value("更新时间", 4.5f),
                    value("\xE6\x9B", 5.5f), value("\xFF", 6.5f), value("\xFE", 7.5f)},
                   "stamp \xC3"),
       "l", true},
      {"odd texts in names, line and stamp",
       with_values({value("q\"uote", 1.5f), value("back\\slash", 2.5f), value("tab\there", 0.5f),
                    value("nl\nx\r\b\f\x01\x1f\x7f", 0.5f), value("", 0.5f)},
                   "\"\\\n\x02"),
       "bad \xC0\xAF utf8 \xED\xA0\x80 \"q\" \\ \t \x01 中", false},
      {"no values", with_values({}, ""), "", true},
  };
  // One writer serves all the cases, so anything it carried over from an earlier event, such as
  // seventeen values before three, would show up as a mismatch.
  RoundEventLine fast;
  for (const auto& c : kCases) {
    Event e = round_event(std::make_shared<RoundValues>(c.values));
    e.line = c.line;
    e.has_meter = c.has_meter;
    EXPECT_EQ(fast.write(e), json_event_text(e)) << c.what;
  }
  // No values object at all, unlike the last table case, which has one that is empty.
  Event none = round_event(nullptr);
  EXPECT_EQ(fast.write(none), json_event_text(none));
}

TEST(RoundEventLine, SameBytesForTheDeviceShapeWithAnyFloat) {
  RoundEventLine fast;
  // The fixed seed repeats the same floats on every run, so a failing round can be reproduced.
  std::mt19937 random(16);
  for (int round = 0; round < 400; ++round) {
    auto values = device_values();
    for (SignalValue& v : values->values) {
      // Any bit pattern half the time, a value of a meter's range the other half.
      const auto bits = static_cast<std::uint32_t>(random());
      float x = 0;
      std::memcpy(&x, &bits, sizeof x);
      // Odd rounds replace the bit pattern with a multiple of 1/64 from -500 to 1062.484375: 99999
      // / 64 is 1562.484375, less 500. Even rounds keep the raw bits, which can be NaN, infinite
      // or subnormal.
      if (round % 2 == 1) x = static_cast<float>(random() % 100000) / 64.0f - 500.0f;
      v.value = x;
      // Without this the text would still be the zeroed record's and disagree with the new value.
      v.text = shortest_text(x);
    }
    values->update_time = "2024-3-5 7:4:" + std::to_string(round % 60);
    Event e = round_event(values);
    e.round = round;
    ASSERT_EQ(fast.write(e), json_event_text(e)) << round;
  }
}

}  // namespace
