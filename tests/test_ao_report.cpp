// The analog report filter: absolute, percentage and periodic tests against the host's
// per-signal report settings, and the derived id's settings as a template.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

using namespace testing_support;

namespace {

using Setting = SMDVDevice::BAOSetting;

// One test on, with its change and the last reported value.
Setting change_test(bool percentage, float change, float last) {
  // Either helper turns on one test and sets that test's own change, so a case built from it
  // exercises a single rule.
  Setting s;
  (percentage ? s.percent_enabled : s.absolute_enabled) = true;
  (percentage ? s.percent_change : s.absolute_change) = change;
  // Both change tests measure from this value, not from the previous sample.
  s.last_report_value = last;
  return s;
}
// The band around the last value includes both ends: change 1 on 10 keeps 9 to 11 quiet.
Setting absolute(float change, float last) {
  return change_test(false, change, last);
}
// The change is a percentage of the last value: 10 on 200 keeps 180 to 220 quiet, and on 0 the
// band shrinks to 0 itself.
Setting percent(float change, float last) {
  return change_test(true, change, last);
}
// The period is in minutes but the time stamp in epoch seconds, so 5 minutes means 300 seconds,
// and a report is due only after more than that.
Setting periodic(float minutes, std::uint32_t last_time) {
  Setting s;
  s.periodic_enabled = true;
  s.period_minutes = minutes;
  s.last_report_time = last_time;
  return s;
}

// Exact float comparison is right here because settings are copied or assigned, not recomputed.
// Comparing field by field makes a failure name the field.
void expect_same(const Setting& a, const Setting& b) {
  EXPECT_EQ(a.absolute_enabled, b.absolute_enabled);
  EXPECT_EQ(a.absolute_change, b.absolute_change);
  EXPECT_EQ(a.percent_enabled, b.percent_enabled);
  EXPECT_EQ(a.percent_change, b.percent_change);
  EXPECT_EQ(a.periodic_enabled, b.periodic_enabled);
  EXPECT_EQ(a.period_minutes, b.period_minutes);
  EXPECT_EQ(a.last_report_time, b.last_report_time);
  EXPECT_EQ(a.last_report_value, b.last_report_value);
}

// `settings` refers to the device's own map, so what a test stores there is what the filter reads.
// `rig` must stay declared first, since the other two members are initialised from it. `now` is
// read once and does not follow later clock advances.
struct ReportTest : ::testing::Test {
  Rig rig;
  std::map<std::string, Setting>& settings = rig.device->ao_settings();
  const std::uint32_t now = static_cast<std::uint32_t>(rig.clock.epoch);
};

// `due` is both the expected return value and whether a report must reach the sink.
struct DueCase {
  const char* what;
  Setting setting;
  float value;
  bool due;
};

}  // namespace

TEST_F(ReportTest, ReportIsDueWhenAnEnabledTestSaysSo) {
  // 10.5 lies inside the band 9 to 11, but 301 seconds exceed 5 minutes: one enabled test is
  // enough.
  Setting mixed = absolute(1.0f, 10.0f);
  mixed.periodic_enabled = true;
  mixed.period_minutes = 5.0f;
  mixed.last_report_time = now - 301;
  // Changes and period stay filled in with their flags off, so only the flags can explain the
  // silence at 1e9.
  Setting all_off = absolute(1.0f, 10.0f);
  all_off.absolute_enabled = false;
  all_off.percent_change = 1.0f;
  all_off.period_minutes = 5.0f;
  const DueCase cases[] = {
      {"absolute: on the upper bound", absolute(1.0f, 10.0f), 11.0f, false},
      {"absolute: above", absolute(1.0f, 10.0f), 11.5f, true},
      {"absolute: below", absolute(1.0f, 10.0f), 8.5f, true},
      {"absolute: on the lower bound", absolute(1.0f, 10.0f), 9.0f, false},
      {"absolute: unchanged", absolute(0.0f, 10.0f), 10.0f, false},
      {"percent: on the upper bound", percent(10.0f, 200.0f), 220.0f, false},
      {"percent: on the lower bound", percent(10.0f, 200.0f), 180.0f, false},
      {"percent: above", percent(10.0f, 200.0f), 220.1f, true},
      {"percent: below", percent(10.0f, 200.0f), 179.9f, true},
      // The product first, then the division: 3 × 110 / 100 is the float 3.3.
      {"percent of 3: on the bound", percent(10.0f, 3.0f), 3.3f, false},
      {"percent of 3: the next float", percent(10.0f, 3.0f), 3.30000019f, true},
      {"percent of 3: below", percent(10.0f, 3.0f), 2.69999981f, true},
      {"percent of 0: zero", percent(10.0f, 0.0f), 0.0f, false},
      {"percent of 0: positive", percent(10.0f, 0.0f), 0.001f, true},
      {"percent of 0: negative", percent(10.0f, 0.0f), -0.001f, true},
      // Whole seconds at a present-day epoch, where single precision steps by 128 s.
      {"periodic: exactly one period", periodic(5.0f, now - 300), 1.0f, false},
      {"periodic: one second more", periodic(5.0f, now - 301), 1.0f, true},
      {"periodic: half a minute", periodic(0.5f, now - 30), 1.0f, false},
      {"periodic: half a minute and one second", periodic(0.5f, now - 31), 1.0f, true},
      {"periodic: never reported", periodic(5.0f, 0), 1.0f, true},
      {"periodic: reported in the future", periodic(5.0f, now + 1000), 1.0f, false},
      {"absolute quiet, period over", mixed, 10.5f, true},
      {"all tests off", all_off, 1e9f, false},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One device serves every case; leftovers would spoil the counts below.
    settings.clear();
    rig.sink.ao_reports.clear();
    settings["S"] = c.setting;
    EXPECT_EQ(rig.device->CheckAOReport("D", "S", c.value), c.due);
    ASSERT_EQ(settings.size(), 1u);
    const Setting& after = settings.at("S");
    // A report renews value and time together, whichever test caused it, and leaves the switches
    // and limits alone.
    if (c.due) {
      ASSERT_EQ(rig.sink.ao_reports.size(), 1u);
      EXPECT_EQ(rig.sink.ao_reports[0].signal_id, "S");
      EXPECT_EQ(rig.sink.ao_reports[0].value, c.value);
      Setting want = c.setting;
      want.last_report_value = c.value;
      want.last_report_time = now;
      expect_same(after, want);
    } else {
      // A quiet value must not become the reference, or a slow drift would never add up to a
      // report.
      EXPECT_TRUE(rig.sink.ao_reports.empty());
      expect_same(after, c.setting);
    }
  }
}

TEST_F(ReportTest, ReportResetsTheReferenceForTheNextTest) {
  settings["S"] = absolute(1.0f, 10.0f);
  // 11.5 is due and moves the band to 10.5 to 12.5, so 12.0 is quiet; 12.6 moves it to 11.6 to
  // 13.6, so 11.6 sits on the bound and 11.5 is due.
  const struct {
    float value;
    bool due;
  } steps[] = {{11.5f, true}, {12.0f, false}, {12.6f, true}, {11.6f, false}, {11.5f, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value);
    rig.clock.advance(7);
    EXPECT_EQ(rig.device->CheckAOReport("D", "S", step.value), step.due);
  }
  EXPECT_EQ(settings.at("S").last_report_value, 11.5f);
  // Five steps of 7 seconds; the last one reported.
  EXPECT_EQ(settings.at("S").last_report_time, now + 35);
  EXPECT_EQ(rig.sink.ao_reports.size(), 3u);
}

// The derived id's entry is a template: copied whole on first use, then left alone.
TEST_F(ReportTest, DerivedIdSettingsAreCopiedOnceAndLeftAlone) {
  Setting templ = absolute(1.0f, 10.0f);
  templ.periodic_enabled = true;
  templ.period_minutes = 60.0f;
  templ.last_report_time = now - 5;
  settings["D"] = templ;

  // Nothing is due, yet the copy is made: creating the signal's entry does not depend on a report.
  EXPECT_FALSE(rig.device->CheckAOReport("D", "S", 10.5f));
  ASSERT_EQ(settings.count("S"), 1u);
  expect_same(settings.at("S"), templ);

  EXPECT_TRUE(rig.device->CheckAOReport("D", "S", 11.5f));
  EXPECT_EQ(settings.at("S").last_report_value, 11.5f);
  expect_same(settings.at("D"), templ);
  // Against the template 12 would be due; the signal's own entry says it is not.
  EXPECT_FALSE(rig.device->CheckAOReport("D", "S", 12.0f));
  ASSERT_EQ(rig.sink.ao_reports.size(), 1u);
  EXPECT_EQ(rig.sink.ao_reports[0].signal_id, "S");
  EXPECT_EQ(settings.size(), 2u);
}

// 12 is outside the signal's band of 9 to 11 but well inside the template's -100 to 100, so the
// report shows which entry was used.
TEST_F(ReportTest, SignalsOwnSettingsWinOverTheTemplate) {
  settings["D"] = absolute(100.0f, 0.0f);
  settings["S"] = absolute(1.0f, 10.0f);
  EXPECT_TRUE(rig.device->CheckAOReport("D", "S", 12.0f));
  expect_same(settings.at("D"), absolute(100.0f, 0.0f));
}

TEST_F(ReportTest, NoSettingsForEitherIdMeansNoReport) {
  // This entry would report on any change, so picking it up by mistake would show. The counts
  // below also catch a lookup that inserts an empty entry.
  settings["other"] = absolute(0.0f, 0.0f);
  EXPECT_FALSE(rig.device->CheckAOReport("D", "S", 1e9f));
  EXPECT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings.count("S"), 0u);
  EXPECT_EQ(settings.count("D"), 0u);
  EXPECT_TRUE(rig.sink.ao_reports.empty());
}
