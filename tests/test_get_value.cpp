// The single-value lookup: never a value, only the reason, by the age of the last round.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_support.h"

using namespace testing_support;

namespace {

// The reason the lookup gives, through the host's interface.
std::string reason(const VDeviceInterface& device, unsigned index, const std::string& name) {
  try {
    const double v = device.Get_Value(index, name);
    return "returned " + std::to_string(v);
  } catch (const std::out_of_range& e) {
    return e.what();
  }
}

}  // namespace

TEST(GetValue, AnswersByTheAgeOfTheLastRound) {
  Rig rig;
  EXPECT_EQ(reason(*rig.device, 0, "A相电压"), "数据未就绪");
  rig.clock.advance(1000);
  EXPECT_EQ(reason(*rig.device, 0, ""), "数据未就绪") << "time alone makes no data";
  {
    CaptureStdout quiet;
    drive(*rig.device, round_frames(1.0f, 100));
  }
  const struct {
    long seconds_after_round;
    const char* reason;
  } cases[] = {
      {0, "不支持变量"},  {59, "不支持变量"},          {60, "不支持变量"}, {61, "数据已超时"},
      {62, "数据已超时"}, {86400 * 365, "数据已超时"}, {-1, "不支持变量"}, {-86400, "不支持变量"},
  };
  long at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds_after_round);
    rig.clock.advance(c.seconds_after_round - at);
    at = c.seconds_after_round;
    EXPECT_EQ(reason(*rig.device, 7, "第1回路A相电流"), c.reason);
    EXPECT_EQ(reason(*rig.device, 0xFFFFFFFFu, std::string(1000, 'x')), c.reason);
  }
}

// A restored record counts as a round completed at the time of the restore.
TEST(GetValue, CacheLoadMakesTheDataFresh) {
  Rig rig;
  const Bytes cache(373, 0);
  {
    CaptureStdout quiet;
    ASSERT_TRUE(rig.device->LoadFromCache(cache.data(), 373));
  }
  rig.clock.advance(60);
  EXPECT_EQ(reason(*rig.device, 0, ""), "不支持变量");
  rig.clock.advance(1);
  EXPECT_EQ(reason(*rig.device, 0, ""), "数据已超时");
}
