// The read plan of "modbus": a plan with which the step machine can never complete a round
// is refused when the settings load, naming why; one that keeps the round's shape is taken.
#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The default plan with read `index` (0-based) replaced by `read`; index 6 appends it,
// index -1 drops the last read.
std::string plan_with(int index, const char* read) {
  const char* reads[] = {
      R"({"start": 4000, "count": 40})", R"({"start": 4040, "count": 40})",
      R"({"start": 4080, "count": 40})", R"({"start": 4120, "count": 40})",
      R"({"start": 4160, "count": 8})",  R"({"start": 4168, "count": 13})",
  };
  std::string plan;
  for (int i = 0; i < 6; ++i) {
    if (index == -1 && i == 5) break;
    plan += std::string(plan.empty() ? "" : ", ") + (i == index ? read : reads[i]);
  }
  if (index == 6) plan += std::string(", ") + read;
  return R"({"modbus": {"slave": 5, "reads": [)" + plan + "]}}";
}

}  // namespace

TEST(ReadPlan, APlanThatCanNeverCompleteARoundIsRefusedNamingWhy) {
  struct Case {
    std::string settings;
    const char* why;
  };
  const Case cases[] = {
      {plan_with(0, R"({"function": 4, "start": 4000, "count": 40})"),
       "modbus.reads[0]: the device starts a round only on a function-3 read of register 4000"},
      {plan_with(0, R"({"start": 3000, "count": 40})"), "modbus.reads[0]: the device starts"},
      {plan_with(3, R"({"start": 4000, "count": 40})"),
       "modbus.reads[3]: a function-3 read of register 4000 starts the round over"},
      {plan_with(-1, ""),
       "modbus.reads: the device completes a round after exactly 6 reads, not 5"},
      {plan_with(6, R"({"start": 4181, "count": 1})"), "exactly 6 reads, not 7"},
      {plan_with(4, R"({"start": 4160, "count": 7})"),
       "modbus.reads[4].count: the device takes 8 registers from this read: at least 8"},
      {plan_with(5, R"({"start": 4168, "count": 12})"), "modbus.reads[5].count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ScratchDir dir;
    Rig rig;
    CaptureStdout quiet;
    EXPECT_FALSE(rig.device->InitSetting(parse_json(c.settings)));
    EXPECT_NE(rig.device->setting_error().find(c.why), std::string::npos)
        << rig.device->setting_error();
    // Refused whole: the host base kept its previous settings.
    EXPECT_EQ(rig.device->modbus_settings().slave, 1);
  }
}

TEST(ReadPlan, APlanOfTheRoundsShapeElsewhereIsTaken) {
  ScratchDir dir;
  Rig rig;
  CaptureStdout quiet;
  // Other registers for reads 2 to 6, function 4 among them, longer answers than needed.
  const std::string settings = R"({"modbus": {"slave": 5, "reads": [
      {"start": 4000, "count": 40}, {"function": 4, "start": 100, "count": 40},
      {"start": 4000, "function": 4, "count": 40}, {"start": 300, "count": 125},
      {"start": 400, "count": 8}, {"start": 500, "count": 20}]}})";
  ASSERT_TRUE(rig.device->InitSetting(parse_json(settings))) << rig.device->setting_error();
  EXPECT_EQ(rig.device->modbus_settings().slave, 5);
  EXPECT_TRUE(rig.device->InitSetting(parse_json(plan_with(5, R"({"start": 4168, "count": 13})"))));
}
