// Round completion: the time stamp, publication, the host's reset, the mode's checks, the
// batch and the history, in that order; and the restore of a cached record.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "record_codec.h"
#include "scratch_dir.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Writes each host call as a line on standard output, among the device's own lines.
class StepSink : public RecordingSink {
 public:
  void on_publish(std::uint32_t id, int kind, const unsigned char* data, int length,
                  bool flag) override {
    std::cout << "SendSP " << kind << " " << length << " " << std::boolalpha << flag << std::endl;
    RecordingSink::on_publish(id, kind, data, length, flag);
  }
  void on_history(std::uint32_t id, const unsigned char* data, int length) override {
    std::cout << "SaveDeviceHistory " << length << std::endl;
    RecordingSink::on_history(id, data, length);
  }
  bool on_check_threshold(std::uint32_t id, const std::string& signal_id, const std::string& name,
                          float value, int flag) override {
    std::cout << "CheckThreshold " << signal_id << " " << name << " " << value << std::endl;
    return RecordingSink::on_check_threshold(id, signal_id, name, value, flag);
  }
  void on_check_threshold_bool(std::uint32_t id, int level, const std::string& signal_name,
                               const std::string& alarm_id, const std::string& value_text,
                               const std::string& alarm_text, bool alarmed,
                               unsigned short flag) override {
    std::cout << "CheckThresholdBool " << alarm_id << " " << value_text << std::endl;
    RecordingSink::on_check_threshold_bool(id, level, signal_name, alarm_id, value_text, alarm_text,
                                           alarmed, flag);
  }
  void on_ao_report(std::uint32_t id, const std::string& signal_id, float value) override {
    std::cout << "CheckAOReport " << signal_id << " " << value << std::endl;
    RecordingSink::on_ao_report(id, signal_id, value);
  }
  bool on_batch(std::uint32_t id, const std::vector<rule_value>& batch) override {
    std::cout << "DoBatchCheckThreshold " << batch.size() << std::endl;
    return RecordingSink::on_batch(id, batch);
  }
};

// The device's hooks, announced on standard output before they run.
class StepDevice : public HALVIK_PRESK_QM412C {
 public:
  using UniDataDevice::json_data_;
  void Reset() override {
    std::cout << "Reset" << std::endl;
    HALVIK_PRESK_QM412C::Reset();
  }
  void RunCheckThreshold() override {
    std::cout << "RunCheckThreshold" << std::endl;
    HALVIK_PRESK_QM412C::RunCheckThreshold();
  }
  void GenJsonData() override {
    std::cout << "GenJsonData" << std::endl;
    HALVIK_PRESK_QM412C::GenJsonData();
  }
};

// A device with announced hooks on a rig whose controller delivers to a StepSink.
struct StepRig {
  Rig rig;
  StepSink steps;
  StepDevice& device = attach();

  StepDevice& attach() {
    rig.controller->set_sink(&steps);
    auto d = std::make_unique<StepDevice>();
    StepDevice& ref = *d;
    ref.set_clock(&rig.clock);
    ref.Init(rig.controller, 17, Json::Value());
    rig.device = std::move(d);
    return ref;
  }
  void init(const Json::Value& settings) {
    CaptureStdout quiet;
    ASSERT_TRUE(device.InitSetting(settings));
  }
  void init(int mode) {
    Json::Value settings;
    settings["appSetting"]["b_mode"] = mode;
    init(settings);
  }
  // One round from frames; returns the lines it wrote.
  std::vector<std::string> round(float base) {
    CaptureStdout out;
    drive(device, round_frames(base, 100));
    return lines(out.text());
  }
  Json::Value snapshot() {
    std::vector<char> text(1 << 16);
    int size = 0;
    CaptureStdout quiet;
    EXPECT_EQ(
        device.DeviceIoControl(801, nullptr, 0, text.data(), static_cast<int>(text.size()), size),
        0);
    Json::Value value;
    std::istringstream in(std::string(text.data(), static_cast<std::size_t>(size)));
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
    return value;
  }
};

// In a scratch working directory, where the rule files of data id 17 go.
struct RoundTest : ::testing::Test, StepRig {
  ScratchDir dir;
};

const char kOneRule[] = "[AI]\nA相电压 = abcdefghij,Ua\n[ALARM]\na = x\n";

}  // namespace

TEST_F(RoundTest, StepsRunInOrderInEveryMode) {
  const struct {
    int mode;
    std::vector<std::string> lines;
  } cases[] = {
      {1,
       {"SendSP 5156 373 false", "Reset", "RunCheckThreshold", "GenJsonData",
        "CheckThreshold abc6efgh1j Ua 81", "rvSize is 1", "DoBatchCheckThreshold 1",
        "SaveDeviceHistory 373"}},
      {5,
       {"SendSP 5156 373 false", "Reset", "RunCheckThreshold", "GenJsonData",
        "CheckThresholdBool A7001 81", "CheckThresholdBool A7004 81", "rvSize is 1",
        "DoBatchCheckThreshold 1", "SaveDeviceHistory 373"}},
      // No snapshot and no pass, but the rest of the round as ever.
      {3,
       {"SendSP 5156 373 false", "Reset", "RunCheckThreshold", "rvSize is 0",
        "DoBatchCheckThreshold 0", "SaveDeviceHistory 373"}},
      {0,
       {"SendSP 5156 373 false", "Reset", "RunCheckThreshold", "rvSize is 0",
        "DoBatchCheckThreshold 0", "SaveDeviceHistory 373"}},
  };
  dir.write("ini/17.ini", kOneRule);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StepRig r;
    r.steps.check_threshold_result = true;
    Json::Value settings;
    settings["appSetting"]["b_mode"] = c.mode;
    if (c.mode == 5) {
      // An upper limit that 81 reaches and a lower one that it stays above.
      Json::Value& m = settings["thresholdSetting"]["m"];
      m["ID"] = "A7";
      m["SignalName"] = "A相电压";
      m["UpValue"] = "80";
      m["UpReconverValue"] = "70";
      m["UpAlarmLevel"] = "1";
      m["Low2Value"] = "50";
      m["Low2ReconverValue"] = "60";
      m["Low2AlarmLevel"] = "1";
    }
    r.init(settings);
    const StepDevice& d = r.device;
    EXPECT_EQ(r.round(1.0f), c.lines);
    EXPECT_TRUE(d.rule_batch().empty());
    EXPECT_EQ(d.reset_count(), 1);
    EXPECT_EQ(d.round_state(), 1);
    EXPECT_TRUE(d.data_valid());
    EXPECT_EQ(d.json_data_.isNull(), c.mode != 1 && c.mode != 5);
    // What was published and saved is the stamped record.
    ASSERT_EQ(r.steps.published.size(), 1u);
    EXPECT_EQ(r.steps.published[0].data, record_bytes(d));
    ASSERT_EQ(r.steps.history.size(), 1u);
    EXPECT_EQ(r.steps.history[0], record_bytes(d));
  }
}

TEST_F(RoundTest, RoundStampsTheRecordWithTheLocalTime) {
  dir.write("ini/17.ini", kOneRule);
  init(1);
  rig.clock.local = boost::posix_time::ptime(boost::gregorian::date(2031, 12, 31),
                                             boost::posix_time::time_duration(23, 59, 58));
  round(1.0f);
  EXPECT_EQ(device.last_update(), rig.clock.local);
  const Bytes rec = record_bytes(device);
  EXPECT_EQ(Bytes(rec.begin() + 366, rec.end()), (Bytes{0xEF, 0x07, 12, 31, 23, 59, 58}));

  // A second round within the same second carries the same stamp, and its checks see its
  // own values.
  round(2.0f);
  ASSERT_EQ(steps.published.size(), 2u);
  EXPECT_EQ(Bytes(steps.published[1].data.begin() + 366, steps.published[1].data.end()),
            Bytes(rec.begin() + 366, rec.end()));
  EXPECT_NE(steps.published[1].data, steps.published[0].data);
  ASSERT_EQ(steps.checks.size(), 2u);
  EXPECT_EQ(steps.checks[0].value, 81.0f);
  EXPECT_EQ(steps.checks[1].value, 82.0f);
}

// The check result starts false each round and takes the batch verdict; the batch is
// emptied whatever that verdict was.
TEST_F(RoundTest, BatchVerdictIsKeptAndTheBatchEmptied) {
  dir.write("ini/17.ini", kOneRule);
  init(1);
  const struct {
    bool checks_recorded;
    bool verdict;
    std::size_t batch;
  } cases[] = {{true, true, 1}, {true, false, 1}, {false, true, 0}, {false, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.checks_recorded << c.verdict);
    steps.check_threshold_result = c.checks_recorded;
    steps.batch_result = c.verdict;
    rig.clock.advance(1);
    const std::vector<std::string> out = round(1.0f);
    EXPECT_NE(std::find(out.begin(), out.end(), "rvSize is " + std::to_string(c.batch)), out.end());
    EXPECT_EQ(steps.batches.back().size(), c.batch);
    EXPECT_TRUE(device.rule_batch().empty());
    EXPECT_EQ(device.check_result(), c.verdict);
  }
}

// The rule-file pass: the derived id goes to the host's check, both ids to the report
// filter, and keys the snapshot lacks become null members.
TEST_F(RoundTest, RuleFilePassChecksEverySignalWithItsDerivedId) {
  dir.write("ini/17.ini",
            "[AI]\n"
            "A相电压 = abcdefghij,Ua\n"
            "不存在的信号 = 0123456789,X\n"
            "更新时间 = 0123456789,T\n"
            "频率 = abcdefgh,F\n"
            "[ALARM]\n"
            "a = x\n");
  {
    CaptureStdout out;
    init(1);
  }
  SMDVDevice::BAOSetting templ;
  templ.absolute_enabled = true;
  templ.absolute_change = 1.0f;
  device.ao_settings()["abc6efgh1j"] = templ;

  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    rig.clock.advance(1);
    steps.checks.clear();
    steps.ao_reports.clear();
    round(static_cast<float>(10 * n));
    ASSERT_EQ(steps.checks.size(), 1u);
    EXPECT_EQ(steps.checks[0].id, "abc6efgh1j");
    EXPECT_EQ(steps.checks[0].name, "Ua");
    EXPECT_EQ(steps.checks[0].value, static_cast<float>(80 + 10 * n));
    EXPECT_EQ(steps.checks[0].flag, 1);
    // The report went out under the signal id, from a copy of the derived id's settings.
    ASSERT_EQ(steps.ao_reports.size(), 1u);
    EXPECT_EQ(steps.ao_reports[0].signal_id, "abcdefghij");
    EXPECT_EQ(device.ao_settings().at("abcdefghij").last_report_value,
              static_cast<float>(80 + 10 * n));
    EXPECT_EQ(device.ao_settings().at("abc6efgh1j").last_report_value, 0.0f);

    const Json::Value snap = snapshot();
    ASSERT_TRUE(snap.isMember("不存在的信号"));
    EXPECT_TRUE(snap["不存在的信号"].isNull());
    EXPECT_EQ(snap.size(), 99u);
  }
}

// What the host stores in the snapshot is checked when it has a float value: a number or
// a boolean; texts, arrays and objects are passed by.
TEST_F(RoundTest, RuleFilePassTakesEveryMemberWithAFloatValue) {
  dir.write("ini/17.ini",
            "[AI]\n"
            "b1 = 0000000001,true\n"
            "b2 = 0000000002,false\n"
            "i3 = 0000000003,int\n"
            "s4 = 0000000004,text\n"
            "a5 = 0000000005,array\n"
            "o6 = 0000000006,object\n"
            "[ALARM]\n"
            "a = x\n");
  {
    CaptureStdout out;
    init(1);
  }
  device.json_data_["b1"] = true;
  device.json_data_["b2"] = false;
  device.json_data_["i3"] = -3;
  device.json_data_["s4"] = "4";
  device.json_data_["a5"].append(5);
  device.json_data_["o6"]["x"] = 6;
  round(1.0f);
  std::vector<std::pair<std::string, float>> checked;
  for (const CheckThresholdCall& c : steps.checks) checked.emplace_back(c.name, c.value);
  EXPECT_EQ(checked, (std::vector<std::pair<std::string, float>>{
                         {"true", 1.0f}, {"false", 0.0f}, {"int", -3.0f}}));
}

// A signal id too short for the derived id is named once when it loads, then skipped.
TEST_F(RoundTest, ShortSignalIdIsNamedAtLoadAndNeverChecked) {
  dir.write("ini/17.ini", "[AI]\nA相电压 = abcdefgh,Ua\nB相电压 = ,Ub\n[ALARM]\na = x\n");
  std::vector<std::string> load;
  {
    CaptureStdout out;
    Json::Value settings;
    ASSERT_TRUE(device.InitSetting(settings));
    load = lines(out.text());
  }
  EXPECT_EQ(std::count(load.begin(), load.end(),
                       "signal id abcdefgh of A相电压 is shorter than 9 characters: not checked"),
            1);
  EXPECT_EQ(std::count(load.begin(), load.end(),
                       "signal id  of B相电压 is shorter than 9 characters: not checked"),
            1);
  const std::vector<std::string> out = round(1.0f);
  EXPECT_EQ(out, (std::vector<std::string>{"SendSP 5156 373 false", "Reset", "RunCheckThreshold",
                                           "GenJsonData", "rvSize is 0", "DoBatchCheckThreshold 0",
                                           "SaveDeviceHistory 373"}));
}

TEST_F(RoundTest, RuleModeWithoutRulesStillBuildsTheSnapshotEveryRound) {
  init(1);
  for (float base : {1.0f, 2.0f}) {
    rig.clock.advance(1);
    round(base);
    const Json::Value snap = snapshot();
    EXPECT_EQ(snap.size(), 98u);
    EXPECT_EQ(snap["A相电压"].asDouble(), 80.0 + base);
  }
}

// ---- Restoring a cached record -------------------------------------------------------

namespace {

Bytes cached_record(std::size_t size) {
  Bytes rec(size);
  for (std::size_t i = 0; i < size; ++i) rec[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return rec;
}

}  // namespace

TEST_F(RoundTest, CacheOfTheWrongSizeChangesNothing) {
  init(1);
  const Bytes before = record_bytes(device);
  for (std::size_t size : {0u, 1u, 372u, 374u, 746u}) {
    SCOPED_TRACE(size);
    const Bytes cache = cached_record(size);
    CaptureStdout out;
    EXPECT_FALSE(device.LoadFromCache(cache.data(), static_cast<int>(cache.size())));
    const std::string text(cache.begin(), cache.end());
    EXPECT_FALSE(device.LoadFromCache(text));
    EXPECT_TRUE(out.text().empty());
  }
  EXPECT_FALSE(device.LoadFromCache(nullptr, 373));
  EXPECT_EQ(record_bytes(device), before);
  EXPECT_FALSE(device.data_valid());
  EXPECT_TRUE(device.last_update().is_not_a_date_time());
  EXPECT_TRUE(steps.published.empty());
  EXPECT_TRUE(steps.history.empty());
  EXPECT_EQ(device.reset_count(), 0);
}

// The text overload hands its length on as an int: a size beyond that range is refused,
// not narrowed to what may be a record's length.
TEST(CacheLength, SizesBeyondIntAreRefusedNotNarrowed) {
  const std::uint64_t int_max = static_cast<std::uint64_t>(INT_MAX);
  const struct {
    std::uint64_t size;
    int length;
  } cases[] = {
      {0, 0},      {373, 373}, {int_max, INT_MAX}, {int_max + 1, -1}, {(1ull << 32) + 373, -1},
      {~0ull, -1},
  };
  for (const auto& c : cases) {
    // A 32-bit host cannot hold the larger sizes in a string at all.
    if (c.size > std::numeric_limits<std::size_t>::max()) continue;
    SCOPED_TRACE(c.size);
    EXPECT_EQ(smd::cache_length(static_cast<std::size_t>(c.size)), c.length);
  }
}

// A cached record runs a whole round: its measurements and data id are published, stamped
// with the time of the restore instead of its own.
TEST_F(RoundTest, CacheOfOneRecordRunsARoundWithTheCurrentTime) {
  dir.write("ini/17.ini", kOneRule);
  init(1);
  Bytes cache = cached_record(373);
  qm412c::store_u32le(cache.data(), 99);
  std::uint32_t voltage_bits;
  const float voltage = 231.5f;
  std::memcpy(&voltage_bits, &voltage, sizeof voltage_bits);
  qm412c::store_u32le(cache.data() + 324, voltage_bits);

  for (bool through_text : {false, true}) {
    SCOPED_TRACE(through_text);
    rig.clock.advance(1);
    steps.published.clear();
    std::vector<std::string> out;
    {
      CaptureStdout capture;
      const std::string text(cache.begin(), cache.end());
      EXPECT_TRUE(through_text ? device.LoadFromCache(text)
                               : device.LoadFromCache(cache.data(), 373));
      out = lines(capture.text());
    }
    EXPECT_EQ(out, (std::vector<std::string>{"SendSP 5156 373 false", "Reset", "RunCheckThreshold",
                                             "GenJsonData", "CheckThreshold abc6efgh1j Ua 231.5",
                                             "rvSize is 0", "DoBatchCheckThreshold 0",
                                             "SaveDeviceHistory 373"}));
    Bytes want = cache;
    const auto stamp = get_ttime(rig.clock.local);
    std::copy(stamp.begin(), stamp.end(), want.begin() + 366);
    ASSERT_EQ(steps.published.size(), 1u);
    EXPECT_EQ(steps.published[0].data, want);
    EXPECT_EQ(record_bytes(device), want);
    EXPECT_EQ(device.last_update(), rig.clock.local);
    EXPECT_TRUE(device.data_valid());
    EXPECT_EQ(snapshot()["A相电压"].asDouble(), 231.5);
  }
}
