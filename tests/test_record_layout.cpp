// The record as bytes: a new device's, the data id that the settings stamp, and the
// encodings that the meter's wire frames leave in it (floats low word first on the wire
// become little-endian float32 in the record).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "record_codec.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A read response of function 3 from slave 1 carrying `data` as it goes on the wire.
Bytes response(const Bytes& data) {
  Bytes body{0x01, 0x03, static_cast<std::uint8_t>(data.size())};
  body.insert(body.end(), data.begin(), data.end());
  return with_crc(body);
}

Bytes with_at(std::size_t size, std::size_t at, const Bytes& bytes) {
  Bytes b(size, 0x00);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
  return b;
}

}  // namespace

TEST(RecordLayout, NewDeviceIsZeroAndInitSettingStampsTheDataId) {
  RecordingSink sink;
  auto controller = std::make_shared<SMDController>(&sink);
  HALVIK_PRESK_QM412C dev;
  EXPECT_EQ(record_bytes(dev), Bytes(373, 0x00));

  Json::Value settings;
  settings["appSetting"]["b_mode"] = 0;  // no rule tables: only the data id is written
  for (const std::uint32_t id : {0x12345678u, 0xFEDCBA98u}) {
    SCOPED_TRACE(id);
    dev.Init(controller, id, Json::Value());
    {
      CaptureStdout quiet;
      EXPECT_TRUE(dev.InitSetting(settings));
    }
    const Bytes rec = record_bytes(dev);
    const Bytes id_bytes{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                         static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), id_bytes);
    EXPECT_EQ(Bytes(rec.begin() + 4, rec.end()), Bytes(369, 0x00));
  }
  EXPECT_TRUE(sink.published.empty());
}

// The meter's words as they come over the line, through the whole round, into the record
// and out to the host.
TEST(RecordLayout, WireBytesLandAsTheirRecordEncodings) {
  Rig rig;
  const std::vector<Bytes> frames = {
      // Circuit 1, current_a (quantity 1) = 1.0f = 0x3F800000: words 0x0000, 0x3F80.
      response(with_at(80, 4, {0x00, 0x00, 0x3F, 0x80})),
      response(Bytes(80, 0x00)),
      response(Bytes(80, 0x00)),
      response(Bytes(80, 0x00)),
      response({
          0x00, 0x00, 0x43, 0x5C,  // voltage_a 220.0f = 0x435C0000
          0x19, 0x9A, 0x43, 0x5C,  // voltage_b 0x435C199A, the float nearest 220.1
          0x00, 0x01, 0x7F, 0xC0,  // voltage_c a quiet NaN with payload 1
          0x00, 0x00, 0x7F, 0x80,  // frequency +infinity
      }),
      response(with_at(26, 0, {0x00, 0x64, 0x64, 0x00})),  // PT 0x0064, CT 1 0x6400
  };
  rig.device->RefreshStatus();
  std::vector<int> results;
  {
    CaptureStdout quiet;
    results = drive(*rig.device, frames);
  }
  ASSERT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 0}));
  const Bytes rec = record_bytes(*rig.device);

  const struct {
    std::size_t offset;
    Bytes bytes;
  } expected[] = {
      {8, {0x00, 0x00, 0x80, 0x3F}},
      {324, {0x00, 0x00, 0x5C, 0x43}},
      {328, {0x9A, 0x19, 0x5C, 0x43}},
      {332, {0x01, 0x00, 0xC0, 0x7F}},
      {336, {0x00, 0x00, 0x80, 0x7F}},
      {340, {0x64, 0x00}},
      {342, {0x00, 0x64}},
      {366, {0xE8, 0x07, 0x03, 0x05, 0x07, 0x04, 0x09}},  // the fake clock's 2024-03-05 07:04:09
  };
  for (const auto& e : expected) {
    EXPECT_EQ(Bytes(rec.begin() + static_cast<long>(e.offset),
                    rec.begin() + static_cast<long>(e.offset + e.bytes.size())),
              e.bytes)
        << "at " << e.offset;
  }

  const unsigned char* p = rec.data();
  EXPECT_EQ(qm412c::load_f32le(p + 8), 1.0f);
  EXPECT_EQ(qm412c::load_f32le(p + 324), 220.0f);
  EXPECT_EQ(qm412c::load_f32le(p + 328), 220.1f);
  EXPECT_EQ(static_cast<double>(qm412c::load_f32le(p + 328)), 220.10000610351562);
  EXPECT_TRUE(std::isnan(qm412c::load_f32le(p + 332)));
  EXPECT_EQ(qm412c::load_u32le(p + 332), 0x7FC00001u);
  EXPECT_EQ(qm412c::load_f32le(p + 336), INFINITY);
  EXPECT_EQ(qm412c::load_u16le(p + 340), 100);
  EXPECT_EQ(qm412c::load_u16le(p + 342), 25600);
  EXPECT_EQ(qm412c::load_u16le(p + 366), 2024);
  EXPECT_EQ(Bytes(rec.begin() + 368, rec.end()), (Bytes{3, 5, 7, 4, 9}));
  // Everything else is untouched: zero.
  Bytes rest = rec;
  for (const auto& e : expected) {
    std::fill_n(rest.begin() + static_cast<long>(e.offset), e.bytes.size(), 0x00);
  }
  EXPECT_EQ(rest, Bytes(373, 0x00));

  ASSERT_EQ(rig.sink.published.size(), 1u);
  EXPECT_EQ(rig.sink.published[0].data, rec);
  ASSERT_EQ(rig.sink.history.size(), 1u);
  EXPECT_EQ(rig.sink.history[0], rec);
}
