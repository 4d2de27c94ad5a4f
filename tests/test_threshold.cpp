// Mode 5: the limit tables evaluated against the snapshot every round, upper and lower
// limits with their recovery values, and what the host's alarm call receives.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rule_tables_probe.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct Limit {
  const char* member;  // key under "thresholdSetting"
  const char* id;
  const char* signal;
  const char* kind;  // "Up", "Up2", "Low" or "Low2"
  const char* value;
  const char* recover;
  const char* level;
};

Json::Value mode5(const std::vector<Limit>& limits) {
  Json::Value settings;
  settings["appSetting"]["b_mode"] = 5;
  for (const Limit& l : limits) {
    Json::Value& m = settings["thresholdSetting"][l.member];
    m["ID"] = l.id;
    m["SignalName"] = l.signal;
    const std::string kind = l.kind;
    m[kind + "Value"] = l.value;
    m[kind + "ReconverValue"] = l.recover;
    m[kind + "AlarmLevel"] = l.level;
  }
  return settings;
}

// A mode-5 device on a rig; each round puts `value` into "第1回路号", the first float.
struct LimitTest : ::testing::Test {
  Rig rig;
  RuleTablesProbe& probe = attach_probe(rig);
  void load(const std::vector<Limit>& limits) {
    CaptureStdout quiet;
    ASSERT_TRUE(probe.InitSetting(mode5(limits)));
    ASSERT_EQ(probe.rule_mode(), 5);
  }
  std::vector<ThresholdBoolCall> round(float value) {
    rig.clock.advance(1);
    rig.sink.threshold_bools.clear();
    CaptureStdout quiet;
    drive(probe, round_frames(value, 100));
    return rig.sink.threshold_bools;
  }
  // A hand-made snapshot, evaluated against the upper tables as a round would.
  std::vector<ThresholdBoolCall> evaluate_up() {
    rig.sink.threshold_bools.clear();
    probe.CheckSignalThresholdMap(probe.up_threshold_map_, true);
    return rig.sink.threshold_bools;
  }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Step {
  float value;
  bool alarmed;
  const char* value_text;
  const char* alarm_text;
};

struct Sequence {
  const char* kind;
  const char* threshold;
  const char* recover;
  const char* alarm_id;
  std::vector<Step> steps;
};

}  // namespace

// Both limits include equality; an alarm holds until the recovery value is reached, and
// every round reports the state, changed or not.
TEST_F(LimitTest, HysteresisRaisesAtTheLimitAndClearsAtTheRecoveryValue) {
  const Sequence sequences[] = {
      {"Up",
       "230",
       "225",
       "A7001",
       {{229.0f, false, "229", ""},
        {230.0f, true, "230", "当前值230高于阈值:230"},
        {231.5f, true, "231.5", "当前值231.5高于阈值:230"},
        {226.0f, true, "226", "当前值226高于阈值:230"},
        // Not a number neither clears an alarm nor raises one.
        {kNaN, true, "nan", "当前值nan高于阈值:230"},
        {225.0f, false, "225", ""},
        {kNaN, false, "nan", ""},
        {226.0f, false, "226", ""},
        {kInf, true, "inf", "当前值inf高于阈值:230"},
        {225.0f, false, "225", ""},
        {230.0f, true, "230", "当前值230高于阈值:230"}}},
      {"Low",
       "10",
       "12",
       "A7003",
       {{13.0f, false, "13", ""},
        {10.0f, true, "10", "当前值10低于阈值:10"},
        {11.9f, true, "11.8999996", "当前值11.8999996低于阈值:10"},
        {12.0f, false, "12", ""},
        {11.0f, false, "11", ""},
        {-1e10f, true, "-1e+10", "当前值-1e+10低于阈值:10"}}},
      {"Up2",
       "0.1",
       "0.05",
       "A7002",
       {{0.1f, true, "0.100000001", "当前值0.100000001高于阈值:0.100000001"},
        {0.05f, false, "0.0500000007", ""}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.kind);
    load({{"m", "A7", "第1回路号", s.kind, s.threshold, s.recover, "3"}});
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.value);
      const std::vector<ThresholdBoolCall> calls = round(step.value);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].level, 3);
      EXPECT_EQ(calls[0].signal_name, "第1回路号");
      EXPECT_EQ(calls[0].alarm_id, s.alarm_id);
      EXPECT_EQ(calls[0].value_text, step.value_text);
      EXPECT_EQ(calls[0].alarm_text, step.alarm_text);
      EXPECT_EQ(calls[0].alarmed, step.alarmed);
      EXPECT_EQ(calls[0].flag, 1);
    }
  }
}

// One call per evaluable entry per round, tables in the order up, up2, low, low2 and each
// table in key order; entries whose signal is missing or a text make no call.
TEST_F(LimitTest, EveryEvaluableEntryIsReportedOncePerRound) {
  load({{"a", "U1", "第1回路号", "Up", "1000", "900", "1"},
        {"b", "U2", "A相电压", "Up", "1000", "900", "1"},
        {"c", "U3", "第1回路号", "Up2", "2000", "1900", "2"},
        {"d", "U4", "频率", "Low", "-5", "0", "3"},
        {"e", "U5", "第2回路A相电流", "Low2", "-5", "0", "4"},
        {"f", "U6", "没有这个信号", "Up", "1", "0", "1"},
        {"g", "U7", "更新时间", "Low", "1", "0", "1"}});
  for (float base : {1.0f, 1000.0f, 1.0f}) {
    SCOPED_TRACE(base);
    const std::vector<ThresholdBoolCall> calls = round(base);
    std::vector<std::string> ids;
    for (const ThresholdBoolCall& c : calls) ids.push_back(c.alarm_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"U2001", "U1001", "U3002", "U4003", "U5004"}));
  }
}

TEST_F(LimitTest, SameSignalInTwoTablesHasTwoStates) {
  load({{"m", "A7", "第1回路号", "Up", "230", "225", "1"},
        {"n", "B8", "第1回路号", "Up2", "240", "235", "2"}});
  const struct {
    float value;
    bool up, up2;
  } steps[] = {{235.0f, true, false},
               {240.0f, true, true},
               {236.0f, true, true},
               {235.0f, true, false},
               {224.0f, false, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value);
    const std::vector<ThresholdBoolCall> calls = round(step.value);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].alarm_id, "A7001");
    EXPECT_EQ(calls[0].alarmed, step.up);
    EXPECT_EQ(calls[1].alarm_id, "B8002");
    EXPECT_EQ(calls[1].alarmed, step.up2);
  }
}

// A member that is not a number, or none at all, is passed over: no call, and the alarm
// state waits for the next numeric value.
TEST_F(LimitTest, SignalWithoutANumberKeepsItsState) {
  load({{"m", "A7", "Ux", "Up", "230", "225", "1"}});
  EXPECT_TRUE(evaluate_up().empty()) << "a snapshot not yet built";

  probe.json_data_["Ux"] = 231;
  ASSERT_EQ(evaluate_up().size(), 1u);
  ASSERT_TRUE(std::get<kAlarmed>(probe.up_threshold_map_.at("Ux")));

  Json::Value object(Json::objectValue);
  object["v"] = 1;
  const Json::Value not_numbers[] = {Json::Value("100"), Json::Value(true), Json::Value(),
                                     Json::Value(Json::arrayValue), object};
  for (const Json::Value& v : not_numbers) {
    SCOPED_TRACE(v.toStyledString());
    probe.json_data_["Ux"] = v;
    EXPECT_TRUE(evaluate_up().empty());
    EXPECT_TRUE(std::get<kAlarmed>(probe.up_threshold_map_.at("Ux")));
  }
  probe.json_data_.removeMember("Ux");
  EXPECT_TRUE(evaluate_up().empty());
  EXPECT_FALSE(probe.json_data_.isMember("Ux")) << "the lookup adds no member";

  probe.json_data_["Ux"] = 226u;
  std::vector<ThresholdBoolCall> calls = evaluate_up();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].alarmed);
  EXPECT_EQ(calls[0].alarm_text, "当前值226高于阈值:230");
  probe.json_data_["Ux"] = 225.0;
  calls = evaluate_up();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].alarmed);
}
