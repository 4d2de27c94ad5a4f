// What the gateway's 32-bit ARM build must agree on with the host: the size of the record,
// the size of the snapshot address that command 803 hands out, and records that lie at any
// alignment.
#include <gtest/gtest.h>

#include "record_codec.h"
#include "test_support.h"

using namespace testing_support;

TEST(TargetAbi, SnapshotAddressIsOnePointerOfThisTarget) {
  Rig rig;
  CaptureStdout quiet;
  drive(*rig.device, round_frames(1.0f, 100));
  unsigned char out[16] = {};
  int size = -1;
  ASSERT_EQ(rig.device->DeviceIoControl(803, nullptr, 0, out, sizeof out, size), 0);
  EXPECT_EQ(size, static_cast<int>(sizeof(void*)));
#if defined(__arm__)
  EXPECT_EQ(size, 4);
#endif
  EXPECT_EQ(HALVIK_PRESK_QM412C::kRecordSize, 373);
}

// A cached record at every offset from a word boundary is taken and published alike.
TEST(TargetAbi, CachedRecordAtAnyAlignmentDecodes) {
  Rig source;
  {
    CaptureStdout quiet;
    drive(*source.device, round_frames(3.0f, 40));
  }
  const Bytes record = record_bytes(*source.device);
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    Rig rig;
    Bytes buffer(shift, 0xEE);
    buffer.insert(buffer.end(), record.begin(), record.end());
    CaptureStdout quiet;
    ASSERT_TRUE(rig.device->LoadFromCache(buffer.data() + shift, 373));
    ASSERT_EQ(rig.sink.published.size(), 1u);
    EXPECT_EQ(Bytes(rig.sink.published[0].data.begin(), rig.sink.published[0].data.end() - 7),
              Bytes(record.begin(), record.end() - 7));
    const Bytes mine = record_bytes(*rig.device);
    EXPECT_EQ(qm412c::load_f32le(mine.data() + 4), 3.0f);
    EXPECT_EQ(qm412c::load_f32le(mine.data() + 336), 86.0f);
    EXPECT_EQ(qm412c::load_u16le(mine.data() + 364), 52);
  }
}
