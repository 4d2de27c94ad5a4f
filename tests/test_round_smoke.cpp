// A whole round of real frames through the plug-in's device: the spine end to end.
#include <gtest/gtest.h>

#include "record_codec.h"
#include "test_support.h"

using namespace testing_support;

TEST(RoundSmoke, SixBlocksFillTheRecordAndCompleteOneRound) {
  Rig rig;
  CaptureStdout quiet;
  const std::vector<int> results = drive(*rig.device, round_frames(1.0f, 100));
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
  ASSERT_EQ(rig.sink.published.size(), 1u);
  EXPECT_EQ(rig.sink.published[0].kind, 5156);
  EXPECT_EQ(rig.sink.published[0].data.size(), 373u);
  const Bytes rec = record_bytes(*rig.device);
  EXPECT_EQ(qm412c::load_f32le(rec.data() + 4), 1.0f);
  EXPECT_EQ(qm412c::load_f32le(rec.data() + 324), 81.0f);
  EXPECT_EQ(qm412c::load_u16le(rec.data() + 340), 100);
  EXPECT_EQ(qm412c::load_u16le(rec.data() + 364), 112);
  // 2024-03-05 07:04:09 from the fake clock.
  EXPECT_EQ(Bytes(rec.begin() + 366, rec.end()), (Bytes{0xE8, 0x07, 3, 5, 7, 4, 9}));
}
