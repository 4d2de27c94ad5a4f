// The settings hook: the rule mode, the JSON rule tables of modes 3 and 5, settings of the
// wrong shape, and the hand-over to the host base.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record_codec.h"
#include "rule_tables_probe.h"
#include "scratch_dir.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A parse error is recorded as a non-fatal failure, so the test goes on with whatever value the
// reader left. The message quotes the text, because most callers build it by splicing strings.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) {
    ADD_FAILURE() << "bad test JSON: " << errors << " in " << text;
  }
  return value;
}

// What a load in mode 1 prints when the working directory holds no rule file. The cases compare
// whole vectors, so both the wording and the order of these two lines count. The 17 is the data id
// that the other expected lines carry too.
const std::vector<std::string> kNoRuleFile = {
    "data_id:17 model:halvik_presk_qm412c b ini not found", "parse ini/yaml filename:"};

// The first list is taken by value so that it can be extended and returned. The second, often the
// shared kNoRuleFile, stays untouched.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A device on a rig, in a scratch working directory without rule files.
struct SettingsTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the directory outlives the rig, and
  // the rig must exist before attach_probe(rig) can initialise the reference below.
  ScratchDir dir;
  Rig rig;
  RuleTablesProbe& probe = attach_probe(rig);

  // Runs InitSetting on `settings`; returns the lines it wrote.
  std::vector<std::string> init(const std::string& settings, bool* result = nullptr) {
    // The capture has to start before InitSetting runs, and the text is read while it is still in
    // scope.
    CaptureStdout out;
    const bool r = probe.InitSetting(parse(settings));
    if (result != nullptr) *result = r;
    return lines(out.text());
  }
};

}  // namespace

// ---- The rule mode -------------------------------------------------------------------

struct ModeCase {
  const char* settings;
  int mode;
  // The exact lines in order; an extra or missing line fails the case.
  std::vector<std::string> output;
};

// Two kinds of bad input part ways here. An absent or null b_mode, or one of the wrong shape,
// leaves the starting mode 1 and prints no "InitSetting" line, so the rule file is still looked
// for. A text or scalar is converted by its leading number: " 5x" gives 5, while "", "abc" and
// true give 0. Modes 0 and -7 load nothing, so just the mode line appears.
TEST_F(SettingsTest, ModeComesFromAppSettingAndSteersTheLoad) {
  const ModeCase cases[] = {
      {"{}", 1, kNoRuleFile},
      {R"({"appSetting": 5})", 1, kNoRuleFile},
      {R"({"appSetting": "b_mode"})", 1, kNoRuleFile},
      {R"({"appSetting": {}})", 1, kNoRuleFile},
      {R"({"appSetting": {"b_mode": null}})", 1, kNoRuleFile},
      {R"({"b_mode": 5})", 1, kNoRuleFile},
      {R"({"appSetting": {"b_mode": "1"}})", 1, concat({"InitSetting 17 b_mode_:1"}, kNoRuleFile)},
      {R"({"appSetting": {"b_mode": "5"}})", 5, {"InitSetting 17 b_mode_:5"}},
      {R"({"appSetting": {"b_mode": 5}})", 5, {"InitSetting 17 b_mode_:5"}},
      {R"({"appSetting": {"b_mode": " 5x"}})", 5, {"InitSetting 17 b_mode_:5"}},
      {R"({"appSetting": {"b_mode": 3}})", 3, {"InitSetting 17 b_mode_:3", "here 1"}},
      {R"({"appSetting": {"b_mode": ""}})", 0, {"InitSetting 17 b_mode_:0"}},
      {R"({"appSetting": {"b_mode": "abc"}})", 0, {"InitSetting 17 b_mode_:0"}},
      {R"({"appSetting": {"b_mode": true}})", 0, {"InitSetting 17 b_mode_:0"}},
      {R"({"appSetting": {"b_mode": -7}})", -7, {"InitSetting 17 b_mode_:-7"}},
      // Wrong shapes: one line naming the member, and the mode is left as it was.
      {R"({"appSetting": {"b_mode": [5]}})", 1,
       concat({"setting appSetting/b_mode ignored: not a text or number"}, kNoRuleFile)},
      {R"({"appSetting": {"b_mode": {"v": 5}}})", 1,
       concat({"setting appSetting/b_mode ignored: not a text or number"}, kNoRuleFile)},
      {"[5]", 1,
       concat({"setting appSetting ignored: the settings are not an object"}, kNoRuleFile)},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each case needs its own device, because a mode set by one case would stay in force for a
    // later one that names none.
    Rig fresh;
    RuleTablesProbe& device = attach_probe(fresh);
    // Started after attach_probe, so that only the output of InitSetting is compared.
    CaptureStdout out;
    EXPECT_NO_THROW(device.InitSetting(parse(c.settings)));
    EXPECT_EQ(device.rule_mode(), c.mode);
    EXPECT_EQ(lines(out.text()), c.output);
  }
}

// The text "abc" gives mode 0, which loads no tables, so the stamp cannot depend on a rule load.
// The id is the first four bytes of the record, low byte first: 17 is 11 00 00 00 in hex.
TEST_F(SettingsTest, DataIdIsStampedIntoTheRecordFirst) {
  init(R"({"appSetting": {"b_mode": "abc"}})");
  EXPECT_EQ(qm412c::load_u32le(record_bytes(probe).data()), 17u);
}

TEST_F(SettingsTest, ModeStaysUntilSettingsNameAnother) {
  init(R"({"appSetting": {"b_mode": 5}})");
  // The empty output is itself evidence: had "{}" put the mode back to 1, the two lines about the
  // absent rule file would appear.
  EXPECT_EQ(init("{}"), std::vector<std::string>{});
  EXPECT_EQ(probe.rule_mode(), 5);
  init(R"({"appSetting": {"b_mode": 1}})");
  EXPECT_EQ(probe.rule_mode(), 1);
}

// In every mode the host base gets the same settings, and its verdict is the result.
TEST_F(SettingsTest, HostBaseReadsTheSameSettingsAndGivesTheResult) {
  // Each non-empty fragment ends in a comma so that it can be pasted between "{" and the modbus
  // member. The empty one must come first: it names no mode, and only on the untouched device does
  // it run in mode 1. The others give modes 0, 3 and 5.
  const char* const modes[] = {"", R"("appSetting": {"b_mode": "abc"},)",
                               R"("appSetting": {"b_mode": 3},)",
                               R"("appSetting": {"b_mode": 5},)"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    // Starts as false so that the first check passes only if InitSetting returned true. The second
    // call then has to turn it back to false.
    bool result = false;
    init(std::string("{") + mode + R"( "modbus": {"slave": 5}})", &result);
    EXPECT_TRUE(result);
    EXPECT_EQ(probe.modbus_settings().slave, 5);

    init(std::string("{") + mode + R"( "modbus": {"slave": "x"}})", &result);
    EXPECT_FALSE(result);
    EXPECT_NE(probe.setting_error().find("modbus.slave"), std::string::npos);
  }
}

// ---- Mode 5: the limit tables --------------------------------------------------------

namespace {

using Table = std::map<std::string, SignalThreshold>;
// The member order matters, since the cases fill this by position: up, up2, low, low2. A plain {}
// means that all four tables are empty.
struct Limits {
  Table up, up2, low, low2;
};

Limits limits_of(const RuleTablesProbe& p) {
  return {p.up_threshold_map_, p.up2_threshold_map_, p.low_threshold_map_, p.low2_threshold_map_};
}

// Compares table by table, so that a failure shows which of the four differs.
void expect_limits(const RuleTablesProbe& p, const Limits& want) {
  const Limits got = limits_of(p);
  EXPECT_EQ(got.up, want.up);
  EXPECT_EQ(got.up2, want.up2);
  EXPECT_EQ(got.low, want.low);
  EXPECT_EQ(got.low2, want.low2);
}

// The argument is pasted in as raw JSON, not quoted, so a case can pass an object, an array or any
// other shape. The mode is given as text here, while mode3() gives it as a number.
std::string mode5(const std::string& threshold_setting) {
  return R"({"appSetting": {"b_mode": "5"}, "thresholdSetting": )" + threshold_setting + "}";
}

struct LimitCase {
  const char* threshold_setting;
  Limits want;
};

}  // namespace

// Tables are keyed by SignalName, and the alarm id is ID plus a suffix: 001 for up, 002 for up2,
// 003 for low, 004 for low2, so "A7" becomes "A7001". A limit loads only if its value, recovery
// value and level are all present and not empty. Unreadable text still counts as present: "abc"
// loads as 0, and the level "2.7" as 2. In the last case "a" is read before "b", so Y001 replaces
// X001, while X003 stays because "b" has no low limit.
TEST_F(SettingsTest, Mode5LoadsEachCompleteLimit) {
  const LimitCase cases[] = {
      {R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "250", "UpReconverValue": "240",
                 "UpAlarmLevel": "2"}})",
       {{{"Ua", SignalThreshold{"A7001", 250.0f, 240.0f, false, 2}}}, {}, {}, {}}},
      // Numbers and booleans count by their text.
      {R"({"m": {"ID": 7, "SignalName": "Ua", "UpValue": 250.5, "UpReconverValue": 240,
                 "UpAlarmLevel": true}})",
       {{{"Ua", SignalThreshold{"7001", 250.5f, 240.0f, false, 0}}}, {}, {}, {}}},
      {R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "250", "UpReconverValue": "240",
                 "UpAlarmLevel": ""}})",
       {}},
      {R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "250", "UpReconverValue": "240"}})",
       {}},
      {R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "250", "UpReconverValue": null,
                 "UpAlarmLevel": "2"}})",
       {}},
      {R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "abc", "UpReconverValue": "240",
                 "UpAlarmLevel": "2.7"}})",
       {{{"Ua", SignalThreshold{"A7001", 0.0f, 240.0f, false, 2}}}, {}, {}, {}}},
      // The member is skipped without a usable id and name.
      {R"({"m": {"ID": "", "SignalName": "Ua", "UpValue": "1", "UpReconverValue": "1",
                 "UpAlarmLevel": "1"}})",
       {}},
      {R"({"m": {"SignalName": "Ua", "UpValue": "1", "UpReconverValue": "1",
                 "UpAlarmLevel": "1"}})",
       {}},
      {R"({"m": {"ID": "A7", "SignalName": "", "UpValue": "1", "UpReconverValue": "1",
                 "UpAlarmLevel": "1"}})",
       {}},
      {R"({"m": "Ua", "n": [1, 2], "o": 5})", {}},
      // Four limits, each to its own table with its own suffix.
      {R"({"m": {"ID": "B1", "SignalName": "Ub",
                 "UpValue": "1", "UpReconverValue": "2", "UpAlarmLevel": "3",
                 "Up2Value": "4", "Up2ReconverValue": "5", "Up2AlarmLevel": "6",
                 "LowValue": "7", "LowReconverValue": "8", "LowAlarmLevel": "9",
                 "Low2Value": "10", "Low2ReconverValue": "11", "Low2AlarmLevel": "12"}})",
       {{{"Ub", SignalThreshold{"B1001", 1.0f, 2.0f, false, 3}}},
        {{"Ub", SignalThreshold{"B1002", 4.0f, 5.0f, false, 6}}},
        {{"Ub", SignalThreshold{"B1003", 7.0f, 8.0f, false, 9}}},
        {{"Ub", SignalThreshold{"B1004", 10.0f, 11.0f, false, 12}}}}},
      // One signal name in two members: the later-sorting member wins limit by limit.
      {R"({"b": {"ID": "Y", "SignalName": "Ua", "UpValue": "200", "UpReconverValue": "190",
                 "UpAlarmLevel": "2"},
           "a": {"ID": "X", "SignalName": "Ua", "UpValue": "100", "UpReconverValue": "90",
                 "UpAlarmLevel": "1", "LowValue": "10", "LowReconverValue": "20",
                 "LowAlarmLevel": "1"}})",
       {{{"Ua", SignalThreshold{"Y001", 200.0f, 190.0f, false, 2}}},
        {},
        {{"Ua", SignalThreshold{"X003", 10.0f, 20.0f, false, 1}}},
        {}}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.threshold_setting);
    Rig fresh;
    RuleTablesProbe& device = attach_probe(fresh);
    CaptureStdout out;
    device.InitSetting(parse(mode5(c.threshold_setting)));
    expect_limits(device, c.want);
    // In mode 5, incomplete limits and members that are not objects are skipped without a message;
    // only the mode line is printed.
    EXPECT_EQ(lines(out.text()), std::vector<std::string>{"InitSetting 17 b_mode_:5"});
  }
}

// Limits and levels read as the "C" locale reads them, whatever locale the host set.
TEST_F(SettingsTest, Mode5NumbersReadTheSameUnderACommaDecimalLocale) {
  // Must be in force before InitSetting, which turns the texts into numbers. A read that followed
  // this locale would stop at the point and give 250 instead of 250.5.
  GlobalLocale comma("de_DE.UTF-8");
  CaptureStdout quiet;
  probe.InitSetting(parse(mode5(R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "250.5",
      "UpReconverValue": " 240.25", "UpAlarmLevel": "2"}})")));
  expect_limits(probe, {{{"Ua", SignalThreshold{"A7001", 250.5f, 240.25f, false, 2}}}, {}, {}, {}});
}

// A value of the wrong shape is named once and counts as absent; the rest still loads.
TEST_F(SettingsTest, Mode5WrongShapesAreNamedAndSkipped) {
  // How much is lost depends on the field. A bad ID or SignalName drops the whole member, while a
  // bad value or level drops only its own limit: in the third case the up limit goes, but A003
  // still loads. Other members are not affected.
  const struct {
    const char* threshold_setting;
    const char* line;
    Limits want;
  } cases[] = {
      {R"({"a": {"ID": ["A7"], "SignalName": "Ua", "UpValue": "1", "UpReconverValue": "1",
                 "UpAlarmLevel": "1"},
           "b": {"ID": "B", "SignalName": "Ub", "UpValue": "5", "UpReconverValue": "4",
                 "UpAlarmLevel": "3"}})",
       "setting thresholdSetting/a/ID ignored: not a text or number",
       {{{"Ub", SignalThreshold{"B001", 5.0f, 4.0f, false, 3}}}, {}, {}, {}}},
      {R"({"a": {"ID": "A", "SignalName": {"n": "Ua"}, "UpValue": "1", "UpReconverValue": "1",
                 "UpAlarmLevel": "1"}})",
       "setting thresholdSetting/a/SignalName ignored: not a text or number",
       {}},
      {R"({"a": {"ID": "A", "SignalName": "Ua", "UpValue": {"v": 1}, "UpReconverValue": "1",
                 "UpAlarmLevel": "1", "LowValue": "2", "LowReconverValue": "3",
                 "LowAlarmLevel": "4"}})",
       "setting thresholdSetting/a/UpValue ignored: not a text or number",
       {{}, {}, {{"Ua", SignalThreshold{"A003", 2.0f, 3.0f, false, 4}}}, {}}},
      {R"({"a": {"ID": "A", "SignalName": "Ua", "Up2Value": "1", "Up2ReconverValue": "1",
                 "Up2AlarmLevel": [2]}})",
       "setting thresholdSetting/a/Up2AlarmLevel ignored: not a text or number",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold_setting);
    Rig fresh;
    RuleTablesProbe& device = attach_probe(fresh);
    CaptureStdout out;
    EXPECT_NO_THROW(device.InitSetting(parse(mode5(c.threshold_setting))));
    // The exact comparison also proves that the message comes once, although the ID serves all
    // four limits of a member.
    EXPECT_EQ(lines(out.text()), (std::vector<std::string>{"InitSetting 17 b_mode_:5", c.line}));
    expect_limits(device, c.want);
  }
}

// Unlike mode 3, mode 5 replaces what was loaded before, even when the new settings hold nothing
// usable.
TEST_F(SettingsTest, Mode5EmptiesTheTablesOnEveryLoad) {
  const std::string full = R"({"m": {"ID": "A7", "SignalName": "Ua", "UpValue": "250",
      "UpReconverValue": "240", "UpAlarmLevel": "2", "Low2Value": "1",
      "Low2ReconverValue": "2", "Low2AlarmLevel": "3"}})";
  // Four ways to bring no limit: no thresholdSetting at all, one that is not an object, an empty
  // one, and a member with an id and name but no values.
  const std::string without[] = {R"({"appSetting": {"b_mode": 5}})", mode5("[1]"), mode5("{}"),
                                 mode5(R"({"n": {"ID": "Q", "SignalName": "Uc"}})")};
  for (const std::string& settings : without) {
    SCOPED_TRACE(settings);
    init(mode5(full));
    // Shows that the tables were filled again in this pass; otherwise the emptiness checked below
    // would prove nothing.
    ASSERT_EQ(probe.up_threshold_map_.size(), 1u);
    init(settings);
    expect_limits(probe, {});
  }
}

// A reload forgets a raised alarm: with the limit 80 and the recovery 40, a value of 60
// keeps a raised alarm, but a freshly loaded limit sees no violation in it.
TEST_F(SettingsTest, Mode5ReloadClearsRaisedAlarms) {
  const std::string settings = mode5(R"({"m": {"ID": "A7", "SignalName": "A相电压",
      "UpValue": "80", "UpReconverValue": "40", "UpAlarmLevel": "2"}})");
  // Drives one round and returns whether the limit is alarmed. The 81st float is base + 80, so 1
  // gives 81 and -20 gives 60. The sink is emptied first so that the size check counts this round
  // alone. The test for empty guards back(), because EXPECT_EQ does not stop the lambda.
  auto round_alarm = [this](float base) {
    rig.clock.advance(1);
    CaptureStdout quiet;
    rig.sink.threshold_bools.clear();
    drive(probe, round_frames(base, 100));
    EXPECT_EQ(rig.sink.threshold_bools.size(), 1u);
    return !rig.sink.threshold_bools.empty() && rig.sink.threshold_bools.back().alarmed;
  };
  init(settings);
  // The phase-A voltage is the 81st float of a round.
  EXPECT_TRUE(round_alarm(1.0f));    // 81: raised
  // The same 60 as in the last round, but here the alarm is already raised, and it would clear
  // only at 40 or below.
  EXPECT_TRUE(round_alarm(-20.0f));  // 60: still above the recovery value
  // The settings are identical, so the different answer to 60 can come only from the alarm state
  // lost in the reload.
  init(settings);
  EXPECT_FALSE(round_alarm(-20.0f));  // 60: below the fresh limit
  // The sink is called in the quiet state too, so the id can confirm that the answer came from the
  // reloaded limit.
  EXPECT_EQ(rig.sink.threshold_bools.back().alarm_id, "A7001");
}

// ---- Mode 3: the identity tables -----------------------------------------------------

namespace {

std::string mode3(const std::string& threshold_setting) {
  return R"({"appSetting": {"b_mode": 3}, "thresholdSetting": )" + threshold_setting + "}";
}

struct IdentityCase {
  const char* threshold_setting;
  std::vector<std::string> output;  // after "InitSetting 17 b_mode_:3", "here 1"
  // Both are keyed by the member name, such as "s1", and not by SignalName as in mode 5.
  std::map<std::string, std::string> names, ids;
};

}  // namespace

// The joined id is NMAlarmID, ID and SignalNumber, each followed by a semicolon: "N1", 7 and "003"
// give "N1;7;003;". An object member gets an id entry even when all parts are absent (";;;"), but
// a name entry only if SignalName is readable. An absent part prints "is missing"; one of the
// wrong shape prints the "ignored" line instead. "here 2" appears once thresholdSetting is known
// to be an object, even an empty one.
TEST_F(SettingsTest, Mode3LoadsNamesAndJoinedIds) {
  const IdentityCase cases[] = {
      {R"({"s1": {"SignalName": "Ua"}})",
       {"here 2", "here s1", "17 NMAlarmID is missing", "17 ID is missing",
        "17 SignalNumber is missing", "mobile:s1:;;; level:0 value:0"},
       {{"s1", "Ua"}},
       {{"s1", ";;;"}}},
      {R"({"s1": {"SignalName": "Ua", "NMAlarmID": "N1", "ID": 7, "SignalNumber": "003"}})",
       {"here 2", "here s1", "mobile:s1:N1;7;003; level:0 value:0"},
       {{"s1", "Ua"}},
       {{"s1", "N1;7;003;"}}},
      {R"({"s1": {"ID": "A", "SignalName": null}})",
       {"here 2", "here s1", "17 NMAlarmID is missing", "17 SignalNumber is missing",
        "mobile:s1:;A;; level:0 value:0"},
       {},
       {{"s1", ";A;;"}}},
      // Members that are not objects are named and passed over.
      {R"({"x": 5, "y": "Ua", "z": [1]})", {"here 2", "here x", "here y", "here z"}, {}, {}},
      {"{}", {"here 2"}, {}, {}},
      // Wrong shapes: one line naming the member; what can be read still loads.
      {R"({"s1": {"SignalName": ["Ua"], "NMAlarmID": {"a": 1}, "ID": "A", "SignalNumber": "2"}})",
       {"here 2", "here s1", "setting thresholdSetting/s1/SignalName ignored: not a text or number",
        "setting thresholdSetting/s1/NMAlarmID ignored: not a text or number",
        "mobile:s1:;A;2; level:0 value:0"},
       {},
       {{"s1", ";A;2;"}}},
      {"[1, 2]", {"setting thresholdSetting ignored: not an object"}, {}, {}},
      {R"("s1")", {"setting thresholdSetting ignored: not an object"}, {}, {}},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.threshold_setting);
    Rig fresh;
    RuleTablesProbe& device = attach_probe(fresh);
    CaptureStdout out;
    EXPECT_NO_THROW(device.InitSetting(parse(mode3(c.threshold_setting))));
    EXPECT_EQ(lines(out.text()), concat({"InitSetting 17 b_mode_:3", "here 1"}, c.output));
    EXPECT_EQ(device.signal_name_map_, c.names);
    EXPECT_EQ(device.mobile_id_map_, c.ids);
  }
}

// An absent thresholdSetting ends the load after "here 1" without a complaint, whereas an array or
// a string there is reported.
TEST_F(SettingsTest, Mode3WithoutThresholdSettingLoadsNothing) {
  EXPECT_EQ(init(R"({"appSetting": {"b_mode": 3}})"),
            (std::vector<std::string>{"InitSetting 17 b_mode_:3", "here 1"}));
  EXPECT_TRUE(probe.mobile_id_map_.empty());
}

TEST_F(SettingsTest, Mode3ShowsTheHostsLevelAndValue) {
  // The level and value are looked up by the member name. The cases above, which set neither,
  // print 0 for both.
  probe.signal_levels_["s1"] = 2;
  probe.signal_values_["s1"] = 1.5f;
  const std::vector<std::string> out = init(mode3(R"({"s1": {"NMAlarmID": "N", "ID": "I",
      "SignalNumber": "S"}})"));
  // Stops the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "mobile:s1:N;I;S; level:2 value:1.5");
}

// Modes 1 and 3 add to what an earlier call loaded; they do not start over.
TEST_F(SettingsTest, Mode3AddsToEarlierLoads) {
  // "s1" appears only in the first load and must survive, "s2" is in both and takes the newer
  // name, and "s3" is new.
  init(mode3(R"({"s1": {"SignalName": "Ua", "ID": "1"}, "s2": {"SignalName": "Ub"}})"));
  init(mode3(R"({"s2": {"SignalName": "Uc"}, "s3": {"SignalName": "Ud"}})"));
  EXPECT_EQ(probe.signal_name_map_,
            (std::map<std::string, std::string>{{"s1", "Ua"}, {"s2", "Uc"}, {"s3", "Ud"}}));
  // The second load does not mention "s1", so its joined id keeps the ID "1" between two empty
  // parts.
  EXPECT_EQ(probe.mobile_id_map_.at("s1"), ";1;;");
}
