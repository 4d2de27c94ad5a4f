// The sample settings and rule file that ship in share/: each loads into the tables the
// manual describes, and drives the checks it promises at the end of a round.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "modbus_settings.h"
#include "rule_tables_probe.h"
#include "scratch_dir.h"
#include "share_samples.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A device in a scratch working directory, whatever the sample needs copied into it.
struct SampleTest : ::testing::Test {
  ScratchDir dir;
  Rig rig;
  RuleTablesProbe& probe = attach_probe(rig);

  bool init(const std::string& settings_file) {
    CaptureStdout quiet;
    return probe.InitSetting(read_share_json(settings_file));
  }
  // One round whose phase A voltage is `voltage_a` (then b, c and the frequency follow it
  // by 1, 2 and 3), circuit 1 starting at 1.
  void round_with_voltage(float voltage_a) {
    CaptureStdout quiet;
    std::vector<Bytes> frames = round_frames(voltage_a - 80.0f, 100);
    drive(*rig.device, frames);
  }
};

TEST_F(SampleTest, EveryShippedSettingsFileIsAcceptedByTheHost) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(source_path("share"))) {
    // Settings files only: the simulator's scenarios live beside them.
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() != ".json" || file.find("settings") == std::string::npos) continue;
    ++files;
    SCOPED_TRACE(file);
    ASSERT_NO_THROW(read_share_json(file));
    EXPECT_TRUE(init(file));
    EXPECT_EQ(probe.setting_error(), "");
  }
  EXPECT_GT(files, 0) << "no settings samples found in share/";
}

TEST_F(SampleTest, ModbusDefaultsFileSpellsOutEveryDefault) {
  // Start from values that differ from every default: only a file that names each member
  // with its default value brings all of them back.
  ModbusSettings s;
  s.port = "/dev/null";
  s.baud = 19200;
  s.parity = 'E';
  s.stop_bits = 2;
  s.slave = 9;
  s.reads = {{4, 1, 1}};
  s.response_timeout_ms = 1;
  s.byte_timeout_ms = 1;
  s.retries = 9;
  s.pause_ms = 1;
  s.interval_ms = 1;
  std::string error;
  ASSERT_TRUE(
      parse_modbus_settings(read_share_json("settings-modbus-defaults.json")["modbus"], &s, &error))
      << error;
  const ModbusSettings d;
  EXPECT_EQ(s.port, d.port);
  EXPECT_EQ(s.baud, d.baud);
  EXPECT_EQ(s.parity, d.parity);
  EXPECT_EQ(s.stop_bits, d.stop_bits);
  EXPECT_EQ(s.slave, d.slave);
  ASSERT_EQ(s.reads.size(), d.reads.size());
  for (std::size_t i = 0; i < d.reads.size(); ++i) {
    EXPECT_EQ(std::make_tuple(s.reads[i].function, s.reads[i].start, s.reads[i].count),
              std::make_tuple(d.reads[i].function, d.reads[i].start, d.reads[i].count))
        << "read " << i;
  }
  EXPECT_EQ(s.response_timeout_ms, d.response_timeout_ms);
  EXPECT_EQ(s.byte_timeout_ms, d.byte_timeout_ms);
  EXPECT_EQ(s.retries, d.retries);
  EXPECT_EQ(s.pause_ms, d.pause_ms);
  EXPECT_EQ(s.interval_ms, d.interval_ms);
}

TEST_F(SampleTest, SampleRuleFileChecksItsSignalsEveryRound) {
  dir.write("ini/halvik_presk_qm412c.ini",
            read_text(source_path("share/ini/halvik_presk_qm412c.ini")));
  ASSERT_TRUE(init("settings-mode1.json"));
  EXPECT_EQ(probe.rule_mode(), 1);

  struct Rule {
    const char* key;
    const char* signal_id;
    const char* name;
    const char* derived_id;
    float value;  // in the round below
  };
  // In the round below circuit 1 carries 1, 2, ... 20 and the voltages 81, 82, 83, 84.
  const Rule kRules[] = {
      {"A相电压", "0418101001", "A相电压", "0416101011", 81.0f},
      {"B相电压", "0418102001", "B相电压", "0416102011", 82.0f},
      {"C相电压", "0418103001", "C相电压", "0416103011", 83.0f},
      {"第1回路A相电流", "0418111001", "第1回路A相电流", "0416111011", 2.0f},
      {"第1回路总有功功率", "0418118001", "第1回路总有功功率,kW", "0416118011", 9.0f},
      {"频率", "0418104001", "频率", "0416104011", 84.0f},
  };
  std::map<std::string, std::pair<std::string, std::string>> want_ai;
  for (const Rule& r : kRules) want_ai[r.key] = {r.signal_id, r.name};
  EXPECT_EQ(probe.ai_map_, want_ai);
  EXPECT_EQ(probe.alarm_map_, (std::map<std::string, std::string>{{"0418301001", "电压越限"},
                                                                  {"0418304001", "频率越限"}}));

  round_with_voltage(81.0f);
  ASSERT_EQ(rig.sink.checks.size(), std::size(kRules));
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    SCOPED_TRACE(kRules[i].key);
    EXPECT_EQ(rig.sink.checks[i].id, kRules[i].derived_id);
    EXPECT_EQ(rig.sink.checks[i].name, kRules[i].name);
    EXPECT_EQ(rig.sink.checks[i].value, kRules[i].value);
  }
}

// Phase A voltage on a change of more than 0.5 V; circuit 1's phase A current (the round
// gives it the voltage less 79) on 5 % or every 15 minutes, through its derived id.
TEST_F(SampleTest, ReportSampleReportsWhenItsFiltersSaySo) {
  dir.write("ini/halvik_presk_qm412c.ini",
            read_text(source_path("share/ini/halvik_presk_qm412c.ini")));
  ASSERT_TRUE(init("settings-report.json")) << probe.setting_error();
  round_with_voltage(221.0f);
  rig.clock.advance(1);
  round_with_voltage(221.25f);  // neither filter: 0.25 V, 0.2 %, one second
  rig.clock.advance(15 * 60);
  round_with_voltage(222.0f);  // 1 V; the period is over
  const std::vector<std::pair<std::string, float>> want = {{"0418101001", 221.0f},
                                                           {"0418111001", 142.0f},
                                                           {"0418101001", 222.0f},
                                                           {"0418111001", 143.0f}};
  std::vector<std::pair<std::string, float>> got;
  for (const auto& r : rig.sink.ao_reports) got.emplace_back(r.signal_id, r.value);
  EXPECT_EQ(got, want);
}

TEST_F(SampleTest, Mode3SampleFillsTheIdentityTables) {
  ASSERT_TRUE(init("settings-mode3.json"));
  EXPECT_EQ(probe.rule_mode(), 3);
  EXPECT_EQ(probe.signal_name_map_,
            (std::map<std::string, std::string>{{"A相电压", "A相电压"}, {"频率", "频率"}}));
  EXPECT_EQ(probe.mobile_id_map_,
            (std::map<std::string, std::string>{{"A相电压", "0418301001;0418101001;1;"},
                                                {"频率", ";0418104001;;"}}));
  round_with_voltage(300.0f);
  EXPECT_TRUE(rig.sink.checks.empty());
  EXPECT_TRUE(rig.sink.threshold_bools.empty());
}

TEST_F(SampleTest, Mode5SampleLoadsItsLimits) {
  ASSERT_TRUE(init("settings-mode5.json"));
  EXPECT_EQ(probe.rule_mode(), 5);
  using Table = std::map<std::string, SignalThreshold>;
  EXPECT_EQ(probe.up_threshold_map_,
            (Table{{"A相电压", SignalThreshold("0418101001", 250.0f, 240.0f, false, 2)}}));
  EXPECT_EQ(probe.low_threshold_map_,
            (Table{{"A相电压", SignalThreshold("0418101003", 190.0f, 200.0f, false, 2)}}));
  EXPECT_EQ(probe.up2_threshold_map_,
            (Table{{"频率", SignalThreshold("0418104002", 50.5f, 50.2f, false, 3)}}));
  EXPECT_EQ(probe.low2_threshold_map_,
            (Table{{"频率", SignalThreshold("0418104004", 49.5f, 49.8f, false, 3)}}));
}

TEST_F(SampleTest, Mode5SampleRaisesAtTheLimitAndClearsAtTheRecoveryValue) {
  ASSERT_TRUE(init("settings-mode5.json"));
  struct Step {
    float voltage_a;
    bool alarmed;
    const char* value_text;
    const char* alarm_text;
  };
  // Raised at 250 or above, held down to 240, cleared at 240 or below.
  const Step kSteps[] = {{249.0f, false, "249", ""},
                         {255.0f, true, "255", "当前值255高于阈值:250"},
                         {245.0f, true, "245", "当前值245高于阈值:250"},
                         {240.0f, false, "240", ""}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.voltage_a);
    rig.sink.threshold_bools.clear();
    rig.clock.advance(1);
    round_with_voltage(step.voltage_a);
    const ThresholdBoolCall* up = nullptr;
    for (const ThresholdBoolCall& c : rig.sink.threshold_bools) {
      if (c.alarm_id == "0418101001") up = &c;
    }
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->signal_name, "A相电压");
    EXPECT_EQ(up->level, 2);
    EXPECT_EQ(up->alarmed, step.alarmed);
    EXPECT_EQ(up->value_text, step.value_text);
    EXPECT_EQ(up->alarm_text, step.alarm_text);
  }
}

}  // namespace
