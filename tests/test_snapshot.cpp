// The snapshot of named signals: circuit names and values, voltages, ratios and the time
// text, rebuilt once per completed round from the record as that round left it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "circuit_signals.h"
#include "record_codec.h"
#include "rule_tables_probe.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The words after "第N回路" of the twenty quantities, in block order.
const char* const kQuantities[20] = {
    "号",          "A相电流",      "B相电流",      "C相电流",      "零序电流",
    "A相有功功率", "B相有功功率",  "C相有功功率",  "总有功功率",   "A相无功功率",
    "B相无功功率", "C相无功功率",  "总无功功率",   "总功率因数",   "总有功电能",
    "总无功电能",  "正向有功电能", "反向有功电能", "正向无功电能", "反向无功电能",
};

std::string circuit_name(int circuit, int quantity) {
  return "第" + std::to_string(circuit) + "回路" + kQuantities[quantity];
}
std::string ct_name(int circuit) {
  return "第" + std::to_string(circuit) + "回路CT额定电流";
}

void put_f32(Bytes& rec, std::size_t offset, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  qm412c::store_u32le(rec.data() + offset, bits);
}
void put_u16(Bytes& rec, std::size_t offset, std::uint16_t value) {
  rec[offset] = static_cast<std::uint8_t>(value & 0xFFu);
  rec[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// A real number equal to `want`, bit for bit where it is not a number.
::testing::AssertionResult is_real(const Json::Value& v, double want) {
  if (v.type() != Json::realValue)
    return ::testing::AssertionFailure() << v.toStyledString() << " is not real";
  const double got = v.asDouble();
  if (std::isnan(want) ? std::isnan(got) : got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " is not " << want;
}

struct SnapshotTest : ::testing::Test {
  Rig rig;
  RuleTablesProbe& probe = attach_probe(rig);
  const Json::Value& snap = probe.json_data_;

  void round(float base, std::uint16_t ratio) {
    rig.clock.advance(1);
    CaptureStdout quiet;
    drive(probe, round_frames(base, ratio));
  }
  void load(const Bytes& record) {
    rig.clock.advance(1);
    CaptureStdout quiet;
    ASSERT_TRUE(probe.LoadFromCache(record.data(), static_cast<int>(record.size())));
  }
};

}  // namespace

// The circuit helper writes the snapshot without taking data_mutex_: only the device's own
// snapshot builder, which holds it, may call it.
template <typename T, typename = void>
struct CanEnterCircuit : std::false_type {};
template <typename T>
struct CanEnterCircuit<T, std::void_t<decltype(std::declval<T&>()._halvik_presk_qm412c_ChannelInfo(
                              nullptr, nullptr, 0, nullptr))>> : std::true_type {};
static_assert(!CanEnterCircuit<HALVIK_PRESK_QM412C>::value, "the circuit helper is private");

// Circuit blocks enter the snapshot through a round: twenty reals per circuit, each block
// under its own circuit's names, and a later round leaves only its own values.
TEST_F(SnapshotTest, CircuitBlockBecomesTwentyNamedReals) {
  Bytes rec(373, 0);
  rec[4 + 6] = 0x80;
  rec[4 + 7] = 0x3F;
  load(rec);
  ASSERT_EQ(snap.size(), 98u);
  EXPECT_TRUE(is_real(snap["第1回路A相电流"], 1.0));
  for (int c = 1; c <= 4; ++c) {
    for (int q = 0; q < 20; ++q) {
      if (c == 1 && q == 1) continue;
      EXPECT_TRUE(is_real(snap[circuit_name(c, q)], 0.0)) << circuit_name(c, q);
    }
  }

  for (int c = 0; c < 4; ++c) {
    for (int q = 0; q < 20; ++q) {
      put_f32(rec, 4 + 80 * static_cast<std::size_t>(c) + 4 * static_cast<std::size_t>(q),
              static_cast<float>(100 * c + q));
    }
  }
  load(rec);
  ASSERT_EQ(snap.size(), 98u);
  for (int c = 1; c <= 4; ++c) {
    for (int q = 0; q < 20; ++q) {
      EXPECT_TRUE(is_real(snap[circuit_name(c, q)], 100.0 * (c - 1) + q)) << circuit_name(c, q);
    }
  }
}

// Other prefixes and circuit numbers are formed as the formats say, cut at 127 bytes.
TEST(CircuitNames, NamesFollowTheFormatsForAnyPrefixAndCircuit) {
  EXPECT_EQ(qm412c::format_circuit_name(0, "甲", "10"), "甲第10回路号");
  EXPECT_EQ(qm412c::format_circuit_name(19, "甲", "10"), "甲第10回路反向无功电能");
  for (int q = 0; q < 20; ++q) {
    EXPECT_EQ(qm412c::format_circuit_name(static_cast<std::size_t>(q), "", "3"),
              circuit_name(3, q));
    EXPECT_EQ(qm412c::circuit_names()[static_cast<std::size_t>(20 + q)], circuit_name(2, q));
  }
  // Every name of a long prefix is its first 127 bytes.
  const std::string prefix(200, 'p');
  EXPECT_EQ(qm412c::format_circuit_name(19, prefix.c_str(), "1"), std::string(127, 'p'));
}

// Every member of a round of frames, under the names and with the values the record holds.
TEST_F(SnapshotTest, RoundFillsEveryMemberFromItsBlock) {
  round(1.0f, 100);
  ASSERT_TRUE(snap.isObject());
  EXPECT_EQ(snap.size(), 98u);
  for (int c = 1; c <= 4; ++c) {
    for (int q = 0; q < 20; ++q) {
      EXPECT_TRUE(is_real(snap[circuit_name(c, q)], 1.0 + 20 * (c - 1) + q)) << circuit_name(c, q);
    }
  }
  const char* const voltages[] = {"A相电压", "B相电压", "C相电压", "频率"};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(is_real(snap[voltages[i]], 81.0 + i)) << voltages[i];
  EXPECT_TRUE(is_real(snap["PT"], 100.0));
  for (int n = 1; n <= 12; ++n) EXPECT_TRUE(is_real(snap[ct_name(n)], 100.0 + n)) << ct_name(n);
  EXPECT_EQ(snap["更新时间"], Json::Value("2024-3-5 7:4:10"));
}

// Values enter as the exact double of the stored float, unchecked; ratios unsigned.
TEST_F(SnapshotTest, RecordValuesEnterExactlyAndUnchecked) {
  Bytes rec(373, 0);
  const Bytes stored{0x9A, 0x19, 0x5C, 0x43};
  std::copy(stored.begin(), stored.end(), rec.begin() + 84 + 4 * 8);
  std::copy(stored.begin(), stored.end(), rec.begin() + 328);
  put_f32(rec, 164 + 4 * 1, std::numeric_limits<float>::quiet_NaN());
  put_f32(rec, 244 + 4 * 19, std::numeric_limits<float>::infinity());
  put_f32(rec, 336, -std::numeric_limits<float>::infinity());
  put_f32(rec, 332, -0.0f);
  put_u16(rec, 340, 65535);
  for (int n = 1; n <= 12; ++n) put_u16(rec, 340 + 2 * n, static_cast<std::uint16_t>(1000 * n));
  put_u16(rec, 364, 32768);
  load(rec);

  EXPECT_EQ(snap.size(), 98u);
  EXPECT_TRUE(is_real(snap["第2回路总有功功率"], 220.10000610351562));
  EXPECT_TRUE(is_real(snap["B相电压"], 220.10000610351562));
  EXPECT_TRUE(is_real(snap["第3回路A相电流"], std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(is_real(snap["第4回路反向无功电能"], std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(is_real(snap["频率"], -std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::signbit(snap["C相电压"].asDouble()));
  for (int q = 0; q < 20; ++q) EXPECT_TRUE(is_real(snap[circuit_name(1, q)], 0.0));
  EXPECT_TRUE(is_real(snap["PT"], 65535.0));
  for (int n = 1; n <= 11; ++n) EXPECT_TRUE(is_real(snap[ct_name(n)], 1000.0 * n)) << n;
  EXPECT_TRUE(is_real(snap[ct_name(12)], 32768.0));
}

TEST_F(SnapshotTest, UpdateTimeIsWrittenInPlainDecimals) {
  using boost::gregorian::date;
  using boost::posix_time::time_duration;
  const struct {
    date day;
    time_duration time;
    const char* text;
  } cases[] = {
      {date(2024, 12, 31), time_duration(23, 59, 59), "2024-12-31 23:59:59"},
      {date(2024, 1, 2), time_duration(3, 4, 5), "2024-1-2 3:4:5"},
      {date(2000, 10, 10), time_duration(0, 0, 0), "2000-10-10 0:0:0"},
      {date(2106, 2, 7), time_duration(6, 28, 16), "2106-2-7 6:28:16"},
      // Lengths seen before, in another order: the texts of earlier rounds are reused.
      {date(2024, 12, 31), time_duration(23, 59, 58), "2024-12-31 23:59:58"},
      {date(2024, 1, 2), time_duration(3, 4, 6), "2024-1-2 3:4:6"},
      {date(2024, 1, 2), time_duration(3, 4, 7), "2024-1-2 3:4:7"},
      {date(2000, 10, 10), time_duration(0, 0, 1), "2000-10-10 0:0:1"},
  };
  Json::Value earlier;
  std::string earlier_text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    rig.clock.local = boost::posix_time::ptime(c.day, c.time);
    CaptureStdout quiet;
    drive(probe, round_frames(1.0f, 100));
    EXPECT_EQ(snap["更新时间"], Json::Value(c.text));
    // A copy the host took of an earlier round keeps that round's text.
    if (!earlier_text.empty()) {
      EXPECT_EQ(earlier, Json::Value(earlier_text));
    }
    earlier = snap["更新时间"];
    earlier_text = c.text;
  }
}

// One rebuild per round: later calls leave the snapshot as it is, the next round rebuilds.
TEST_F(SnapshotTest, SnapshotIsRebuiltOncePerRound) {
  probe.GenJsonData();
  EXPECT_TRUE(snap.isNull()) << "no round yet";

  round(1.0f, 100);
  probe.json_data_["A相电压"] = "changed by hand";
  probe.GenJsonData();
  probe.GenJsonData();
  EXPECT_EQ(snap["A相电压"], Json::Value("changed by hand"));

  round(2.0f, 100);
  EXPECT_TRUE(is_real(snap["A相电压"], 82.0));
  probe.json_data_["A相电压"] = "changed by hand";
  Bytes rec(373, 0);
  load(rec);
  EXPECT_TRUE(is_real(snap["A相电压"], 0.0)) << "a cache load is a round";
}

// Rounds complete about twice a second at 9600 baud: two within one second share their
// time stamp, yet each is a round of its own.
TEST_F(SnapshotTest, SecondRoundWithinTheSameSecondIsRebuiltToo) {
  for (float base : {1.0f, 2.0f}) {
    CaptureStdout quiet;
    drive(probe, round_frames(base, 100));
    EXPECT_TRUE(is_real(snap["第1回路号"], base));
    EXPECT_EQ(snap["更新时间"], Json::Value("2024-3-5 7:4:9"));
  }
  probe.json_data_["A相电压"] = "changed by hand";
  probe.GenJsonData();
  EXPECT_EQ(snap["A相电压"], Json::Value("changed by hand")) << "still one rebuild per round";
  Bytes rec(373, 0);
  {
    CaptureStdout quiet;
    ASSERT_TRUE(probe.LoadFromCache(rec.data(), 373));
  }
  EXPECT_TRUE(is_real(snap["A相电压"], 0.0));
}

TEST_F(SnapshotTest, MembersOfOtherKeysSurviveEveryRebuild) {
  round(1.0f, 100);
  probe.json_data_["外来"] = 5;
  probe.json_data_["空"] = Json::Value();
  for (float base : {2.0f, 3.0f}) {
    round(base, 100);
    EXPECT_EQ(snap.size(), 100u);
    EXPECT_EQ(snap["外来"], Json::Value(5));
    EXPECT_TRUE(snap.isMember("空"));
    EXPECT_TRUE(snap["空"].isNull());
    EXPECT_TRUE(is_real(snap["第1回路号"], base));
  }
}

// A mode that builds no snapshot at the round: the snapshot asked for later is that of the
// last completed round, not of the blocks that the next round has already written.
TEST_F(SnapshotTest, LaterRebuildShowsTheLastCompletedRound) {
  {
    CaptureStdout quiet;
    Json::Value settings;
    settings["appSetting"]["b_mode"] = 3;
    ASSERT_TRUE(probe.InitSetting(settings));
  }
  round(1.0f, 100);
  EXPECT_TRUE(snap.isNull());
  const std::vector<Bytes> next = round_frames(1000.0f, 500);
  {
    CaptureStdout quiet;
    drive(probe, std::vector<Bytes>(next.begin(), next.begin() + 4));
  }
  ASSERT_EQ(qm412c::load_f32le(record_bytes(probe).data() + 4), 1000.0f) << "round 2 under way";
  probe.GenJsonData();
  for (int c = 1; c <= 4; ++c) EXPECT_TRUE(is_real(snap[circuit_name(c, 0)], 1.0 + 20 * (c - 1)));
  EXPECT_TRUE(is_real(snap["PT"], 100.0));
  EXPECT_EQ(snap["更新时间"], Json::Value("2024-3-5 7:4:10"));
}
