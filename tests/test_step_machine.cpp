// The step machine on real frames: round starts, the six blocks of a round, the 8-byte
// request path, frames for the host's parser, refused short responses and the write
// confirmations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "record_codec.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The round-start request as it appears on the line: slave 1, function 3, start 4000
// (0x0FA0), 40 registers, CRC 0xE246 low byte first.
const Bytes kRoundStart{0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x46, 0xE2};

// One frame through process, or through the host's route for write replies.
int feed(HALVIK_PRESK_QM412C& d, Bytes frame) {
  CaptureStdout quiet;
  return d.process(frame.data(), static_cast<unsigned>(frame.size()));
}
int reply(HALVIK_PRESK_QM412C& d, const Bytes& frame) {
  CaptureStdout quiet;
  return d.deliver_write_reply(frame.data(), static_cast<unsigned>(frame.size()));
}
// A control command whose input is words in the machine's byte order.
int control(HALVIK_PRESK_QM412C& d, int code, const std::vector<std::uint16_t>& words) {
  Bytes in(2 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) std::memcpy(&in[2 * i], &words[i], 2);
  int size = 0;
  CaptureStdout quiet;
  return d.DeviceIoControl(code, in.data(), static_cast<int>(in.size()), nullptr, 0, size);
}

// Takes the machine to `step` (11 to 16) as a round does: RefreshStatus, then the blocks
// before it.
void advance_to(HALVIK_PRESK_QM412C& d, int step) {
  d.RefreshStatus();
  const std::vector<Bytes> frames = round_frames(500.0f, 900);
  for (int s = 11; s < step; ++s) feed(d, frames[static_cast<std::size_t>(s - 10)]);
  ASSERT_EQ(d.step(), step);
}

struct StepTest : ::testing::Test {
  Rig rig;
  HALVIK_PRESK_QM412C& dev = *rig.device;

  // A malformed frame through the parser: counts one error on the line.
  void raise_err_count() {
    feed(dev, {0x01, 0x03, 0x02, 0x00, 0x05, 0x78, 0x46});
    ASSERT_GT(dev.err_count(), 0);
  }
};

std::vector<std::uint16_t> registers(std::size_t n, std::uint16_t first) {
  std::vector<std::uint16_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint16_t>(first + i);
  return r;
}

}  // namespace

TEST(StepMachine, NewDeviceWaitsForARoundStart) {
  const HALVIK_PRESK_QM412C d;
  EXPECT_EQ(d.step(), 0);
  EXPECT_EQ(d.write_result(), -1);
  EXPECT_EQ(d.expected_reply(), -1);
  EXPECT_EQ(d.DeviceType(), "halvik_presk_qm412c");
  EXPECT_EQ(d.baud_rate(), 9600);
  EXPECT_EQ(d.host_flag(), 1);
  EXPECT_EQ(d.err_count(), 0);
}

// ---- Round start ---------------------------------------------------------------------

TEST_F(StepTest, EightByteRequestsByFunctionAndStartRegister) {
  const struct {
    const char* what;
    Bytes frame;
    bool starts_round;
  } cases[] = {
      {"start 4000, 40 registers", kRoundStart, true},
      {"start 4000, 1 register", {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x01, 0x87, 0x3C}, true},
      {"start 4000, count 0", with_crc({0x01, 0x03, 0x0F, 0xA0, 0x00, 0x00}), true},
      {"start 4000, count 0xFFFF", with_crc({0x01, 0x03, 0x0F, 0xA0, 0xFF, 0xFF}), true},
      {"start 4000 at another slave", with_crc({0x07, 0x03, 0x0F, 0xA0, 0x00, 0x28}), true},
      {"start 4001", {0x01, 0x03, 0x0F, 0xA1, 0x00, 0x28, 0x17, 0x22}, false},
      {"start 0xA00F (bytes swapped)", with_crc({0x01, 0x03, 0xA0, 0x0F, 0x00, 0x28}), false},
      {"function 4", {0x01, 0x04, 0x0F, 0xA0, 0x00, 0x28, 0xF3, 0x22}, false},
      // A write reply is a request-shaped 8-byte frame too: consumed here, never confirmed.
      {"function 6", {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    feed(d, {0x01, 0x03, 0x02, 0x00, 0x05, 0x78, 0x46});  // bad CRC: one error counted
    advance_to(d, 13);
    ASSERT_EQ(d.step(), 13);
    ASSERT_EQ(d.err_count(), 1);
    const Bytes before = record_bytes(d);
    const std::size_t errors = fresh.sink.errors.size();
    Bytes frame = c.frame;
    EXPECT_EQ(d.process(frame.data(), 8), 1);
    EXPECT_EQ(d.step(), c.starts_round ? 11 : 13);
    EXPECT_EQ(d.err_count(), 0);
    EXPECT_EQ(record_bytes(d), before);
    EXPECT_EQ(fresh.sink.errors.size(), errors) << "an 8-byte frame reached the parser";
    EXPECT_EQ(frame, c.frame) << "the caller's frame was written to";
  }
}

TEST_F(StepTest, EightByteFrameWithABadCrcChangesNothing) {
  const Bytes cases[] = {
      {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x46, 0xE3},  // high CRC byte off by one
      {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x47, 0xE2},  // low CRC byte off by one
      {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0xE2, 0x46},  // CRC bytes in the wrong order
      {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x29, 0x46, 0xE2},  // count altered after the CRC
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  advance_to(dev, 14);
  raise_err_count();
  const int errs = dev.err_count();
  const Bytes before = record_bytes(dev);
  const std::size_t sink_errors = rig.sink.errors.size();
  for (const Bytes& c : cases) {
    Bytes frame = c;
    EXPECT_EQ(feed(dev, frame), 1);
    EXPECT_EQ(dev.step(), 14);
    EXPECT_EQ(dev.err_count(), errs);
    EXPECT_EQ(record_bytes(dev), before);
    EXPECT_EQ(rig.sink.errors.size(), sink_errors);
  }
}

TEST_F(StepTest, RefreshStatusStartsARoundFromAnyStep) {
  for (const int step : {0, 13, 16, 206, 210}) {
    SCOPED_TRACE(step);
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    if (step == 206 || step == 210) {
      control(d, step, {0x0010, 100});
    } else if (step != 0) {
      advance_to(d, step);
    }
    ASSERT_EQ(d.step(), step);
    EXPECT_TRUE(d.RefreshStatus());
    EXPECT_EQ(d.step(), 11);
    EXPECT_TRUE(d.IsProcessing()) << "the host's RefreshStatus was not called";
  }
}

// ---- One round -----------------------------------------------------------------------

// Both round starts, then the six blocks: every quantity lands at its place, the results
// are 1,1,1,1,1,0 and the round completes once, after the sixth block.
TEST_F(StepTest, SixBlocksCompleteTheRoundOnce) {
  for (const bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "round start by request" : "round start by RefreshStatus");
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    std::vector<Bytes> frames = round_frames(1.0f, 100);
    if (by_request) {
      EXPECT_EQ(frames[0], kRoundStart);
    } else {
      frames.erase(frames.begin());
      d.RefreshStatus();
    }
    std::vector<int> results;
    std::vector<std::size_t> published;
    for (const Bytes& f : frames) {
      results.push_back(feed(d, f));
      published.push_back(fresh.sink.published.size());
    }
    if (by_request) {
      EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
      EXPECT_EQ(published, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 1}));
    } else {
      EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 0}));
      EXPECT_EQ(published, (std::vector<std::size_t>{0, 0, 0, 0, 0, 1}));
    }
    EXPECT_EQ(fresh.sink.history.size(), 1u);
    EXPECT_EQ(d.step(), 16);
    EXPECT_TRUE(fresh.sink.errors.empty());
    const Bytes rec = record_bytes(d);
    // Circuit k, quantity i holds 1 + 20k + i; voltages 81 to 84; ratios 100 to 112.
    for (std::size_t q = 0; q < 84; ++q) {
      EXPECT_EQ(qm412c::load_f32le(rec.data() + 4 + 4 * q), static_cast<float>(1 + q)) << q;
    }
    for (std::size_t r = 0; r < 13; ++r) {
      EXPECT_EQ(qm412c::load_u16le(rec.data() + 340 + 2 * r), 100 + r) << r;
    }
    ASSERT_EQ(fresh.sink.published.size(), 1u);
    EXPECT_EQ(fresh.sink.published[0].data, rec);
  }
}

TEST_F(StepTest, SeventhResponseOverwritesTheRatiosAndCompletesAgain) {
  {
    CaptureStdout quiet;
    drive(dev, round_frames(1.0f, 100));
  }
  const Bytes after_round = record_bytes(dev);
  rig.clock.advance(5);
  EXPECT_EQ(feed(dev, read_response(1, 3, registers(13, 700))), 0);
  EXPECT_EQ(dev.step(), 16);
  ASSERT_EQ(rig.sink.published.size(), 2u);
  EXPECT_EQ(rig.sink.history.size(), 2u);
  const Bytes rec = record_bytes(dev);
  for (std::size_t r = 0; r < 13; ++r)
    EXPECT_EQ(qm412c::load_u16le(rec.data() + 340 + 2 * r), 700 + r);
  // The other blocks stay; only ratios and the time stamp (five seconds later) change.
  EXPECT_TRUE(std::equal(rec.begin(), rec.begin() + 340, after_round.begin()));
  EXPECT_EQ(rec[372], 14);
  EXPECT_EQ(rig.sink.published[1].data, rec);
}

TEST_F(StepTest, ARoundStartMidRoundRestartsAtTheFirstBlock) {
  advance_to(dev, 14);
  EXPECT_EQ(feed(dev, kRoundStart), 1);
  EXPECT_EQ(dev.step(), 11);
  EXPECT_EQ(feed(dev, read_response(1, 3, float_registers(std::vector<float>(20, 42.0f)))), 1);
  EXPECT_EQ(dev.step(), 12);
  EXPECT_EQ(qm412c::load_f32le(record_bytes(dev).data() + 4), 42.0f);
  EXPECT_TRUE(rig.sink.published.empty());
}

TEST_F(StepTest, DataResponsesBeforeAnyRoundStartAreIgnored) {
  ASSERT_EQ(dev.step(), 0);
  const Bytes before = record_bytes(dev);
  for (const std::size_t n : {40u, 8u, 13u}) {
    EXPECT_EQ(feed(dev, read_response(1, 3, registers(n, 1))), 1);
  }
  EXPECT_EQ(record_bytes(dev), before);
  EXPECT_EQ(dev.step(), 0);
  EXPECT_TRUE(rig.sink.published.empty());
}

// ---- What the host's parser gets ----------------------------------------------------

// Frames of any length but 8 go to the parser, whatever they look like. A refused frame
// reaches on_error; a valid one reaches process_payload, seen here as a write confirmation.
TEST_F(StepTest, FramesOfOtherLengthsGoToTheParser) {
  const struct {
    const char* what;
    Bytes frame;
    int result;        // what process returns: the parser's result
    int write_result;  // -1: process_payload not reached
  } cases[] = {
      {"7 bytes: round-start request cut short",
       {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x46},
       -1,
       -1},
      {"9 bytes: round-start request with a byte more",
       {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x46, 0xE2, 0x00},
       -1,
       -1},
      {"7 bytes: one register, 5", {0x01, 0x03, 0x02, 0x00, 0x05, 0x78, 0x47}, 0, 1},
      {"9 bytes: two registers, 5 and 3",
       {0x01, 0x03, 0x04, 0x00, 0x05, 0x00, 0x03, 0xAA, 0x33},
       0,
       1},
      {"7 bytes: one register, 6", with_crc({0x01, 0x03, 0x02, 0x00, 0x06}), 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    control(d, 206, {0x0010, 5});
    // The write's own reply first, judged the other way than the frame would be: a later
    // response that reaches the confirmation changes the outcome.
    const std::uint8_t echoed = c.write_result == 3 ? 5 : 4;
    EXPECT_EQ(reply(d, with_crc({0x01, 0x06, 0x00, 0x10, 0x00, echoed})), 0);
    EXPECT_EQ(feed(d, c.frame), c.result);
    EXPECT_EQ(d.write_result(), c.write_result == -1 ? 3 : c.write_result);
    EXPECT_EQ(fresh.sink.errors.size(), c.write_result == -1 ? 1u : 0u);
    EXPECT_EQ(d.step(), 206);
  }
}

// ---- Short and long responses -------------------------------------------------------

// A response with fewer registers than its step's block would leave bytes of an older
// response in the record: it is refused whole and counted as an error.
TEST_F(StepTest, ShortResponseIsRefusedWithoutCopyingOrAdvancing) {
  const struct {
    int step;
    std::size_t registers;
    const char* reason;
  } cases[] = {
      {11, 39, "short response in step 11: 78 of 80 bytes"},
      {11, 0, "short response in step 11: 0 of 80 bytes"},
      {12, 20, "short response in step 12: 40 of 80 bytes"},
      {14, 1, "short response in step 14: 2 of 80 bytes"},
      {15, 7, "short response in step 15: 14 of 16 bytes"},
      {16, 12, "short response in step 16: 24 of 26 bytes"},
      {16, 0, "short response in step 16: 0 of 26 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << ", " << c.registers << " registers");
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    advance_to(d, c.step);
    const Bytes before = record_bytes(d);
    const int errs = d.err_count();
    // Refused as the host's parser refuses a frame: its error operation, its line and the
    // reason for the host, and the parser's result.
    Bytes frame = read_response(1, 3, registers(c.registers, 0x7777));
    CaptureStdout out;
    EXPECT_EQ(d.process(frame.data(), static_cast<unsigned>(frame.size())), -1);
    EXPECT_EQ(lines(out.text()), std::vector<std::string>{"SPModbus get error"});
    EXPECT_EQ(d.step(), c.step);
    EXPECT_EQ(record_bytes(d), before);
    EXPECT_EQ(d.err_count(), errs + 1);
    EXPECT_EQ(fresh.sink.errors, std::vector<std::string>{c.reason});
    EXPECT_TRUE(fresh.sink.published.empty());
  }
}

TEST_F(StepTest, LongerResponseFillsOnlyItsOwnBlock) {
  advance_to(dev, 11);
  const Bytes before = record_bytes(dev);
  EXPECT_EQ(feed(dev, read_response(1, 3, registers(41, 0x0100))), 1);
  EXPECT_EQ(dev.step(), 12);
  const Bytes rec = record_bytes(dev);
  EXPECT_EQ(qm412c::load_u16le(rec.data() + 4), 0x0100);
  EXPECT_EQ(qm412c::load_u16le(rec.data() + 82), 0x0127);
  EXPECT_TRUE(std::equal(rec.begin() + 84, rec.end(), before.begin() + 84));
}

// ---- Write confirmations ------------------------------------------------------------

// The write goes out on the line; the meter's reply settles the outcome. Function-16
// confirmations need word 0 = 16, which only a reply to function 16 carries; a data
// response in step 210 is judged as a confirmation all the same.
TEST_F(StepTest, WriteConfirmationsSettleTheOutcome) {
  const struct Write {
    int code;
    std::vector<std::uint16_t> input;
    Bytes request;
  } single{206, {0x0010, 100}, {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}},
      multiple{210,
               {0x0020, 1, 2, 3},
               {0x01, 0x10, 0x00, 0x20, 0x00, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x3B,
                0xEB}};
  const struct {
    const char* what;
    const Write& write;
    Bytes reply;
    bool write_route;  // delivered by the host's route for write replies, else by process
    int outcome;
  } cases[] = {
      {"echo of 100", single, {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}, true, 1},
      {"echo of 99", single, {0x01, 0x06, 0x00, 0x10, 0x00, 0x63, 0xC8, 0x26}, true, 3},
      {"word 100 in a data response", single, {0x01, 0x03, 0x02, 0x00, 0x64, 0xB9, 0xAF}, false, 1},
      {"count 3 confirmed", multiple, {0x01, 0x10, 0x00, 0x20, 0x00, 0x03, 0x81, 0xC2}, true, 1},
      {"count 2 confirmed", multiple, {0x01, 0x10, 0x00, 0x20, 0x00, 0x02, 0x40, 0x02}, true, 3},
      {"words 16, 3 in a data response",
       multiple,
       {0x01, 0x03, 0x04, 0x00, 0x10, 0x00, 0x03, 0xBB, 0xF7},
       false,
       1},
      {"words 5, 3 in a data response",
       multiple,
       {0x01, 0x03, 0x04, 0x00, 0x05, 0x00, 0x03, 0xAA, 0x33},
       false,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    ASSERT_EQ(control(d, c.write.code, c.write.input), 0);
    EXPECT_EQ(fresh.line.sent(), std::vector<Bytes>{c.write.request});
    EXPECT_EQ(d.write_result(), -1);
    const Bytes record = record_bytes(d);
    int resets = d.reset_count();
    if (!c.write_route) {
      // A data response is judged once the write's own reply has come (a mismatch, 3).
      Bytes own = c.write.code == 206 ? with_crc({0x01, 0x06, 0x00, 0x10, 0x00, 0x63})
                                      : with_crc({0x01, 0x10, 0x00, 0x20, 0x00, 0x02});
      EXPECT_EQ(reply(d, own), 0);
      EXPECT_EQ(d.write_result(), 3);
      ++resets;
    }
    EXPECT_EQ(c.write_route ? reply(d, c.reply) : feed(d, c.reply), 0);
    EXPECT_EQ(d.write_result(), c.outcome);
    EXPECT_EQ(d.reset_count(), resets + 1);
    EXPECT_EQ(d.step(), c.write.code);
    EXPECT_EQ(record_bytes(d), record);
    EXPECT_TRUE(fresh.sink.published.empty());
  }
}

// The step keeps the command's code: a later response is judged again, until a round
// starts; after that, block responses go to the record again.
TEST_F(StepTest, ConfirmationStepHoldsUntilTheNextRoundStart) {
  ASSERT_EQ(control(dev, 206, {0x0010, 100}), 0);
  EXPECT_EQ(reply(dev, {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}), 0);
  EXPECT_EQ(dev.write_result(), 1);
  EXPECT_EQ(feed(dev, read_response(1, 3, registers(40, 7))), 0);
  EXPECT_EQ(dev.write_result(), 3);
  EXPECT_EQ(dev.step(), 206);
  EXPECT_EQ(feed(dev, kRoundStart), 1);
  EXPECT_EQ(feed(dev, read_response(1, 3, registers(40, 7))), 1);
  EXPECT_EQ(dev.step(), 12);
  EXPECT_EQ(dev.write_result(), 3);
}

// A write issued in the middle of a round: the answer to the round's read that was on its
// way is not the write's reply; the write is judged by its own reply only.
TEST_F(StepTest, WriteIssuedMidRoundIsJudgedByItsOwnReply) {
  advance_to(dev, 13);
  ASSERT_EQ(control(dev, 206, {0x0010, 5}), 0);
  const int resets = dev.reset_count();
  for (std::size_t n : {40u, 1u}) {
    EXPECT_EQ(feed(dev, read_response(1, 3, registers(n, 5))), 1);
    EXPECT_EQ(dev.write_result(), -1);
    EXPECT_EQ(dev.reset_count(), resets);
  }
  EXPECT_EQ(reply(dev, with_crc({0x01, 0x06, 0x00, 0x10, 0x00, 0x05})), 0);
  EXPECT_EQ(dev.write_result(), 1);
  EXPECT_EQ(dev.reset_count(), resets + 1);
  EXPECT_TRUE(rig.sink.published.empty());
}

// The wait for the write's reply ends with an exception reply to it, or when the line
// owner sends the next read: later responses are judged as the step machine says.
TEST_F(StepTest, WaitForTheWritesReplyEndsWithItsExceptionOrTheNextRead) {
  for (const bool by_exception : {true, false}) {
    SCOPED_TRACE(by_exception ? "exception" : "next read");
    Rig fresh;
    HALVIK_PRESK_QM412C& d = *fresh.device;
    ASSERT_EQ(control(d, 206, {0x0010, 5}), 0);
    // An exception to another function is no reply to this write.
    EXPECT_EQ(feed(d, with_crc({0x01, 0x83, 0x02})), -1);
    EXPECT_EQ(d.pending_write_function(), 6);
    if (by_exception) {
      EXPECT_EQ(feed(d, with_crc({0x01, 0x86, 0x02})), -1);
    } else {
      d.expect_response({1, 3, 1});
    }
    EXPECT_EQ(d.pending_write_function(), 0);
    EXPECT_EQ(feed(d, read_response(1, 3, registers(1, 5))), 0);
    EXPECT_EQ(d.write_result(), 1);
  }
}

// A reply that the host's write route refuses never reaches the confirmation.
TEST_F(StepTest, RefusedWriteReplyLeavesTheOutcomePending) {
  const Bytes cases[] = {
      {0x01, 0x86, 0x02, 0xC3, 0xA1},                        // exception: illegal address
      {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE5},      // bad CRC
      with_crc({0x02, 0x06, 0x00, 0x10, 0x00, 0x64}),        // another slave
      {0x01, 0x10, 0x00, 0x20, 0x00, 0x03, 0x81, 0xC2},      // reply to another function
      with_crc({0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x00}),  // 9 bytes
  };
  ASSERT_EQ(control(dev, 206, {0x0010, 100}), 0);
  const int resets = dev.reset_count();
  for (const Bytes& c : cases) {
    EXPECT_EQ(reply(dev, c), -1);
    EXPECT_EQ(dev.write_result(), -1);
    EXPECT_EQ(dev.reset_count(), resets);
  }
  EXPECT_EQ(rig.sink.errors.size(), std::size(cases));
  // The pending write is still settled by its real reply.
  EXPECT_EQ(reply(dev, {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}), 0);
  EXPECT_EQ(dev.write_result(), 1);
}

// Writes on the control thread while their replies come in on the receive thread: the
// host's record of the write awaiting its reply is shared by both.
TEST(WriteThreads, WritesAndTheirRepliesOnTwoThreadsConcurrent) {
  Rig rig;
  HALVIK_PRESK_QM412C& d = *rig.device;
  DiscardStdout quiet;
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::thread control_thread([&] {
    const std::uint16_t in[2] = {0x0010, 5};
    for (int i = 0; i < kWrites; ++i) {
      int size = 0;
      d.DeviceIoControl(206, in, sizeof in, nullptr, 0, size);
    }
    done.store(true);
  });
  const Bytes echo = with_crc({0x01, 0x06, 0x00, 0x10, 0x00, 0x05});
  int replies = 0;
  while (!done.load() || replies == 0) {
    d.deliver_write_reply(echo.data(), static_cast<unsigned>(echo.size()));
    ++replies;
  }
  control_thread.join();
  EXPECT_EQ(d.deliver_write_reply(echo.data(), static_cast<unsigned>(echo.size())), 0);
  EXPECT_EQ(d.write_result(), 1);
}
