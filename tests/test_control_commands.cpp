// The control entry: register writes and their confirmation, JSON payloads for the host,
// the snapshot export, the write outcome on the default path, and the refused inputs.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "rule_tables_probe.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Put into the size before a call; finding it afterwards shows that the command did not write the
// size.
constexpr int kUntouched = 12345;

// Words in the machine's byte order, as the host lays out a command's input.
Bytes words(const std::vector<std::uint16_t>& values) {
  // Two bytes per word, copied without swapping. The request on the line has the high byte first,
  // so 0x0010 must leave as 00 10 whatever the machine's order.
  Bytes out(2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(&out[2 * i], &values[i], 2);
  return out;
}

// No terminating zero is added: the length alone marks the end of a payload.
Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A parse error is recorded as a test failure but does not stop the test; the caller still gets a
// value back.
Json::Value parse(const Bytes& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(std::string(text.begin(), text.end()));
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
  return value;
}

// What one command left behind: its return value, the size it reported, the whole output buffer
// with its fill, and the lines it printed.
struct Call {
  int result;
  int size;
  Bytes out;
  std::vector<std::string> log;
};

struct CommandTest : ::testing::Test {
  Rig rig;

  // The buffer is filled with 0xAA so that bytes the command did not write can be told apart.
  // Empty input is passed as null, and so is the output when the capacity is zero or negative,
  // while the capacity itself goes through unchanged.
  Call call(int code, const Bytes& in, int capacity) {
    Call c{0, kUntouched, Bytes(capacity > 0 ? static_cast<std::size_t>(capacity) : 0, 0xAA), {}};
    CaptureStdout out;
    c.result = rig.device->DeviceIoControl(
        code, in.empty() ? nullptr : in.data(), static_cast<int>(in.size()),
        c.out.empty() ? nullptr : c.out.data(), capacity, c.size);
    c.log = lines(out.text());
    return c;
  }

  // The write outcome as the host reads it: any code the driver does not handle itself.
  int outcome() {
    // Code 0 also goes on to the host, so each use adds a 0 to the sink's control codes.
    const Call c = call(0, {}, 4);
    std::int32_t v;
    std::memcpy(&v, c.out.data(), sizeof v);
    return v;
  }

  // The clock moves first, so successive rounds differ in time as well as in values. Values count
  // up from `base`: the phase voltage checked in the tests below is base + 80, so base 1 gives 81.
  void round(float base) {
    rig.clock.advance(1);
    CaptureStdout quiet;
    drive(*rig.device, round_frames(base, 100));
  }

  // Hands the device a whole reply frame directly, without going through the line.
  int deliver(const Bytes& reply) {
    CaptureStdout quiet;
    return rig.device->deliver_write_reply(reply.data(), static_cast<unsigned>(reply.size()));
  }
};

}  // namespace

// ---- Every call ----------------------------------------------------------------------

TEST_F(CommandTest, EveryCallWritesOneLogLine) {
  // Accepted and refused commands are mixed on purpose, for example 206 with a single byte and 801
  // with no room: the line is due whatever the result.
  const struct {
    int code;
    Bytes in;
    int capacity;
  } cases[] = {
      {0, {}, 4},     {206, words({16, 100}), 0},
      {206, {1}, 0},  {210, words({16, 1}), 0},
      {310, {}, 0},   {320, text_bytes("{}"), 0},
      {801, {}, 0},   {801, {}, 4096},
      {803, {}, 8},   {-3, {}, 0},
      {65536, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(
        call(c.code, c.in, c.capacity).log,
        std::vector<std::string>{"HALVIK_PRESK_QM412C::DeviceIoControl " + std::to_string(c.code)});
  }
}

// ---- Register writes -----------------------------------------------------------------

TEST_F(CommandTest, SingleWriteSendsTheRequestAndAwaitsTheEcho) {
  // Register 0x0010 and value 100 become function 6 with the data 00 10 00 64.
  const Call c = call(206, words({0x0010, 100}), 0);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.size, kUntouched);
  EXPECT_EQ(rig.line.sent(), (std::vector<Bytes>{with_crc({0x01, 0x06, 0x00, 0x10, 0x00, 0x64})}));
  EXPECT_EQ(rig.line.open_count(), 1);
  // The step keeps the command's code and the expected reply is the written value. The outcome
  // stays -1 until the meter answers.
  EXPECT_EQ(rig.device->step(), 206);
  EXPECT_EQ(rig.device->expected_reply(), 100);
  EXPECT_EQ(rig.device->write_result(), -1);
  EXPECT_EQ(outcome(), -1);
  // The single 0 comes from reading the outcome; the write itself is not forwarded to the host.
  EXPECT_EQ(rig.sink.control_codes, std::vector<int>{0});
}

TEST_F(CommandTest, WriteOutcomeComesFromTheMetersReply) {
  // The last word of the reply decides: for 206 it must equal the written value, for 210 the
  // number of registers. A match gives 1 and a mismatch 3. The 0xFFFF pair differs only in its top
  // bit, so the comparison has to cover the full 16 bits.
  const struct {
    int code;
    Bytes in;
    Bytes reply;
    int outcome;
  } cases[] = {
      {206, words({0x0010, 100}), with_crc({1, 6, 0x00, 0x10, 0x00, 100}), 1},
      {206, words({0x0010, 100}), with_crc({1, 6, 0x00, 0x10, 0x00, 99}), 3},
      {206, words({0x0010, 0xFFFF}), with_crc({1, 6, 0x00, 0x10, 0xFF, 0xFF}), 1},
      {206, words({0x0010, 0xFFFF}), with_crc({1, 6, 0x00, 0x10, 0x7F, 0xFF}), 3},
      {210, words({0x0020, 1, 2, 3}), with_crc({1, 16, 0x00, 0x20, 0x00, 3}), 1},
      {210, words({0x0020, 1, 2, 3}), with_crc({1, 16, 0x00, 0x20, 0x00, 2}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " reply " << int(c.reply[5]));
    call(c.code, c.in, 0);
    // Taken after the write has started, so that only the reset caused by the reply is counted.
    const int resets = rig.device->reset_count();
    EXPECT_EQ(deliver(c.reply), 0);
    EXPECT_EQ(rig.device->write_result(), c.outcome);
    EXPECT_EQ(outcome(), c.outcome);
    EXPECT_EQ(rig.device->reset_count(), resets + 1);
    // The outcome holds until the next write starts.
    EXPECT_EQ(outcome(), c.outcome);
  }
}

// N is half the input length less one: an odd last byte is dropped.
TEST_F(CommandTest, MultipleWriteTakesItsCountFromTheInputLength) {
  // Four input words are 8 bytes, and 8 / 2 - 1 gives 3 registers, sent as count 3 and byte count
  // 6. With the extra byte, 9 / 2 is still 4, so the request is identical.
  const Bytes request =
      with_crc({0x01, 0x10, 0x00, 0x20, 0x00, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03});
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    Rig fresh;
    Bytes in = words({0x0020, 1, 2, 3});
    in.resize(in.size() + extra, 0x7F);
    int size = kUntouched;
    CaptureStdout quiet;
    EXPECT_EQ(fresh.device->DeviceIoControl(210, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                            size),
              0);
    EXPECT_EQ(size, kUntouched);
    EXPECT_EQ(fresh.line.sent(), std::vector<Bytes>{request});
    // For a multiple write the meter confirms the number of registers, not their values.
    EXPECT_EQ(fresh.device->expected_reply(), 3);
    EXPECT_EQ(fresh.device->step(), 210);
    EXPECT_EQ(fresh.device->write_result(), -1);
  }
}

TEST_F(CommandTest, MultipleWriteOfTheLargestRequest) {
  // One address and 123 registers, the most that Modbus allows in one such request. The frame has
  // 7 bytes before the data, 246 of data and 2 of CRC, 255 in all.
  std::vector<std::uint16_t> values(124, 0x0102);
  values[0] = 0x0030;
  EXPECT_EQ(call(210, words(values), 0).result, 0);
  ASSERT_EQ(rig.line.sent().size(), 1u);
  EXPECT_EQ(rig.line.sent()[0].size(), 9u + 2u * 123u);
  EXPECT_EQ(rig.device->expected_reply(), 123);
}

// Inputs that cannot carry their command, and buffers that are not what their lengths say:
// refused before anything is touched.
TEST_F(CommandTest, RefusedInputsLeaveEverythingAsItWas) {
  // A settled write, then a round start: outcome 1, step 11.
  call(206, words({0x0010, 100}), 0);
  // These two calls put the device in a state that a refused command would visibly disturb:
  // outcome 1 instead of -1, and step 11 instead of a command code.
  deliver(with_crc({1, 6, 0x00, 0x10, 0x00, 100}));
  rig.device->RefreshStatus();
  // Baselines are taken after the set-up, because the write above has already used the line.
  const std::size_t sent = rig.line.sent().size();
  const int opened = rig.line.open_count();

  // Real buffers for the short-length cases; the positive lengths given with them stay within
  // their size.
  const Bytes two(2, 0), four(4, 0);
  const struct {
    const char* what;
    int code;
    const void* in;
    int in_length;
    bool out;
    int capacity;
  } cases[] = {
      {"206 without input", 206, nullptr, 0, false, 0},
      {"206 with 1 byte", 206, two.data(), 1, false, 0},
      {"206 with 3 bytes", 206, four.data(), 3, false, 0},
      {"210 without input", 210, nullptr, 0, false, 0},
      {"210 with 2 bytes", 210, two.data(), 2, false, 0},
      {"210 with 3 bytes", 210, four.data(), 3, false, 0},
      {"206 from a null input", 206, nullptr, 4, false, 0},
      {"210 from a null input", 210, nullptr, 8, false, 0},
      {"206 with a negative length", 206, four.data(), -4, false, 0},
      {"310 from a null input", 310, nullptr, 2, false, 0},
      {"outcome into a null output", 0, nullptr, 0, false, 4},
      {"snapshot into a null output", 801, nullptr, 0, false, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(4, 0xAA);
    int size = kUntouched;
    CaptureStdout quiet;
    EXPECT_EQ(rig.device->DeviceIoControl(c.code, c.in, c.in_length, c.out ? out.data() : nullptr,
                                          c.capacity, size),
              -1);
    EXPECT_EQ(size, kUntouched);
    EXPECT_EQ(rig.line.sent().size(), sent);
    EXPECT_EQ(rig.line.open_count(), opened);
    // Refusal has to come before the step is set. This differs from a payload that arrives but
    // does not parse, which does take over the step.
    EXPECT_EQ(rig.device->step(), 11);
    EXPECT_EQ(rig.device->write_result(), 1);
    EXPECT_EQ(rig.device->expected_reply(), 100);
  }
  // Even the outcome read into a null output stops before the host is called.
  EXPECT_TRUE(rig.sink.control_codes.empty());
}

TEST_F(CommandTest, MultipleWriteBeyondOneRequestIsRefused) {
  // One register more than the 123 that fit. The command is refused whole, not cut down or split
  // into two requests.
  std::vector<std::uint16_t> values(125, 1);  // the address and 124 registers
  int size = kUntouched;
  const Bytes in = words(values);
  CaptureStdout quiet;
  EXPECT_EQ(
      rig.device->DeviceIoControl(210, in.data(), static_cast<int>(in.size()), nullptr, 0, size),
      -1);
  EXPECT_TRUE(rig.line.sent().empty());
  EXPECT_NE(rig.device->step(), 210);
  EXPECT_EQ(rig.device->expected_reply(), -1);
}

// ---- JSON payloads -------------------------------------------------------------------

TEST_F(CommandTest, PayloadsReachTheHostWhenTheyParse) {
  rig.sink.control_result = 42;
  // 42 is the host's answer passed back, -1 a payload held back. Code 310 wants a JSON object in
  // both modes tried, and an empty object will do. Code 320 passes text through unchecked in mode
  // 1, but in modes 5 and 0 it also wants an object.
  const struct {
    int code;
    const char* mode;  // settings that set the rule mode; "" keeps mode 1
    const char* payload;
    int result;
  } cases[] = {
      {310, "", R"({"signal_id": "x"})", 42},
      {310, "", R"({})", 42},
      {310, "", "not json", -1},
      {310, "", "", -1},
      {310, "", R"({"signal_id": )", -1},
      {310, "", "[1, 2]", -1},
      {310, "", R"("signal_id")", -1},
      {310, "", "7", -1},
      {320, "", "not json", 42},
      {320, "", "[1, 2]", 42},
      {320, "", "", 42},
      {320, "5", "not json", -1},
      {320, "5", "[1, 2]", -1},
      {320, "5", "true", -1},
      {320, "5", R"({"signal_id": 5})", 42},
      {320, "0", "not json", -1},
      {310, "5", R"({"signal_id": "x"})", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " mode " << c.mode << " payload " << c.payload);
    // Each case needs its own device, since rule mode, step and outcome would carry over.
    Rig fresh;
    fresh.sink.control_result = 42;
    if (c.mode[0] != '\0') {
      Json::Value settings;
      settings["appSetting"]["b_mode"] = c.mode;
      CaptureStdout quiet;
      fresh.device->InitSetting(settings);
    }
    // A settled write before: the payload commands reset the outcome.
    {
      CaptureStdout quiet;
      int size = 0;
      const Bytes w = words({1, 2});
      fresh.device->DeviceIoControl(206, w.data(), 4, nullptr, 0, size);
      // The echo matches register 1 and value 2, which settles the outcome at 1. Without that, the
      // -1 checked at the end could simply be the value from the start.
      const Bytes echo = with_crc({1, 6, 0, 1, 0, 2});
      fresh.device->deliver_write_reply(echo.data(), static_cast<unsigned>(echo.size()));
      ASSERT_EQ(fresh.device->write_result(), 1);
    }
    const std::string payload = c.payload;
    int size = kUntouched;
    CaptureStdout quiet;
    // An empty payload goes in as null with length 0, which 320 accepts in mode 1; null with a
    // positive length is refused.
    EXPECT_EQ(fresh.device->DeviceIoControl(c.code, payload.empty() ? nullptr : payload.data(),
                                            static_cast<int>(payload.size()), nullptr, 0, size),
              c.result);
    EXPECT_EQ(fresh.sink.control_codes,
              c.result == 42 ? std::vector<int>{c.code} : std::vector<int>{});
    // Step and outcome change even for a payload that is then held back: both are set whether or
    // not the text parses.
    EXPECT_EQ(fresh.device->step(), c.code);
    EXPECT_EQ(fresh.device->write_result(), -1);
    EXPECT_EQ(fresh.line.sent().size(), 1u);  // only the earlier write
  }
}

// The JSON reader gives up on deep nesting by throwing; the host's control thread must
// never see that.
TEST_F(CommandTest, DeeplyNestedPayloadIsRefusedNotThrown) {
  // Properly closed brackets, so the depth is the only thing the reader can object to.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Json::Value settings;
  // In mode 5 code 320 parses its payload too; in mode 1 it would forward this text unread.
  settings["appSetting"]["b_mode"] = 5;
  {
    CaptureStdout quiet;
    rig.device->InitSetting(settings);
  }
  for (const int code : {310, 320}) {
    SCOPED_TRACE(code);
    int size = kUntouched;
    CaptureStdout quiet;
    int result = 0;
    EXPECT_NO_THROW(result = rig.device->DeviceIoControl(
                        code, deep.data(), static_cast<int>(deep.size()), nullptr, 0, size));
    EXPECT_EQ(result, -1);
    // The step already belongs to the command when the reader gives up, as with other text that
    // does not parse.
    EXPECT_EQ(rig.device->step(), code);
  }
  EXPECT_TRUE(rig.sink.control_codes.empty());
}

TEST_F(CommandTest, DataResponsesAreIgnoredWhileAPayloadCommandHoldsTheStep) {
  const Bytes payload = text_bytes("{}");
  // The payload command takes over the step, and no new round is started before the frames arrive.
  call(310, payload, 0);
  CaptureStdout quiet;
  const std::vector<Bytes> frames = round_frames(1.0f, 100);
  // The first frame is left out. Each of the other six is answered with 1, and together they
  // publish nothing.
  const std::vector<Bytes> responses(frames.begin() + 1, frames.end());
  EXPECT_EQ(drive(*rig.device, responses), (std::vector<int>(6, 1)));
  EXPECT_TRUE(rig.sink.published.empty());
  EXPECT_EQ(rig.device->write_result(), -1);
}

// ---- The snapshot --------------------------------------------------------------------

TEST_F(CommandTest, SnapshotBeforeAnyRoundIsNull) {
  // The text is four letters and a line feed, so 5 bytes suffice without a terminating zero.
  Call c = call(801, {}, 5);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.size, 5);
  EXPECT_EQ(c.out, text_bytes("null\n"));
  // One byte short: the call fails, still reports the 5 bytes needed and writes nothing.
  c = call(801, {}, 4);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.size, 5);
  EXPECT_EQ(c.out, Bytes(4, 0xAA));
}

TEST_F(CommandTest, SnapshotTextFitsExactlyOrNotAtAll) {
  round(1.0f);
  // Asking with no room is how a host learns the length: the call fails but sets the size.
  const Call probe = call(801, {}, 0);
  EXPECT_EQ(probe.result, -1);
  const int length = probe.size;
  // Longer than the null snapshot, so the round really has been exported.
  ASSERT_GT(length, 5);

  const Call exact = call(801, {}, length);
  EXPECT_EQ(exact.result, 0);
  EXPECT_EQ(exact.size, length);
  const std::string text(exact.out.begin(), exact.out.end());
  // One compact line, ended by a line feed, holding the round's values.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // No blank after the colons; indented output would also break the single-line check above.
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(parse(exact.out)["A相电压"].asDouble(), 81.0);

  // A text that does not fit is not cut: the buffer keeps its fill and the size again gives the
  // full length.
  const Call short_by_one = call(801, {}, length - 1);
  EXPECT_EQ(short_by_one.result, -1);
  EXPECT_EQ(short_by_one.size, length);
  EXPECT_EQ(short_by_one.out, Bytes(static_cast<std::size_t>(length - 1), 0xAA));

  const Call roomy = call(801, {}, length + 10);
  EXPECT_EQ(roomy.size, length);
  EXPECT_EQ(Bytes(roomy.out.begin(), roomy.out.begin() + length), exact.out);
  // Nothing is written past the reported size, not even a terminating zero, so the host has to go
  // by the size.
  EXPECT_EQ(Bytes(roomy.out.begin() + length, roomy.out.end()), Bytes(10, 0xAA));
}

TEST_F(CommandTest, SnapshotTextFollowsTheRounds) {
  round(1.0f);
  const Call first = call(801, {}, 65536);
  // With no round in between, exporting again must give the same bytes: the export does not change
  // the snapshot.
  const Call again = call(801, {}, 65536);
  EXPECT_EQ(again.size, first.size);
  EXPECT_EQ(again.out, first.out);
  round(2.0f);
  const Call next = call(801, {}, 65536);
  // The buffer is far larger than the text, so it is cut to the reported size; the fill behind it
  // is not JSON.
  EXPECT_EQ(parse(Bytes(next.out.begin(), next.out.begin() + next.size))["A相电压"].asDouble(),
            82.0);
  EXPECT_TRUE(rig.sink.control_codes.empty());
}

namespace {
// Deriving from the device gives access to the snapshot member itself, so its address can be
// compared with the one that 803 returns.
struct SnapshotProbe : HALVIK_PRESK_QM412C {
  const Json::Value* snapshot() const { return &json_data_; }
};
}  // namespace

TEST_F(CommandTest, SnapshotAddressIsStableAndLeadsToTheSnapshot) {
  // This replaces the rig's device, so it has to come before the first command; otherwise the
  // address would belong to a device that is gone.
  const Json::Value* snapshot = attach_probe<SnapshotProbe>(rig).snapshot();
  const int pointer = static_cast<int>(sizeof(void*));
  // A buffer too small for a pointer is treated like a short text buffer: failure, the size
  // needed, and no bytes written.
  Call c = call(803, {}, 3);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.size, pointer);
  EXPECT_EQ(c.out, Bytes(3, 0xAA));
  c = call(803, {}, pointer - 1);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.size, pointer);

  // The output bytes are a pointer in the machine's own layout, so they are copied into one and
  // not parsed.
  auto address = [this, pointer]() {
    const Call a = call(803, {}, pointer);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.size, pointer);
    const Json::Value* p = nullptr;
    std::memcpy(&p, a.out.data(), sizeof p);
    return p;
  };
  const Json::Value* before = address();
  EXPECT_EQ(before, snapshot);
  ASSERT_NE(before, nullptr);
  // The address is handed out before any round, when the snapshot is still null. The round then
  // fills that same object, so a host may fetch the address once and keep it.
  EXPECT_TRUE(before->isNull());
  round(1.0f);
  const Json::Value* after = address();
  EXPECT_EQ(after, before);
  EXPECT_EQ(after, address());
  // The object behind the address is the snapshot the text export writes out.
  EXPECT_EQ((*after)["A相电压"].asDouble(), 81.0);
  const Call text = call(801, {}, 65536);
  EXPECT_EQ(parse(Bytes(text.out.begin(), text.out.begin() + text.size)), *after);
  EXPECT_TRUE(rig.sink.control_codes.empty());
}

// The host may store anything at the snapshot's address. What is not an object is taken
// as the null snapshot: it becomes an object again and is rebuilt, in every mode, and the
// round still runs its checks and saves its history.
TEST_F(CommandTest, SnapshotRetypedThroughTheAddressIsRebuilt) {
  // One value of each kind that a member lookup by name cannot work on: array, number, text and
  // boolean.
  const Json::Value retyped[] = {Json::Value(Json::arrayValue), Json::Value(3.5),
                                 Json::Value("text"), Json::Value(true)};
  for (const int mode : {1, 3, 5}) {
    for (const Json::Value& value : retyped) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << value.toStyledString());
      Rig fresh;
      Json::Value settings;
      settings["appSetting"]["b_mode"] = mode;
      {
        CaptureStdout quiet;
        fresh.device->InitSetting(settings);
        int size = 0;
        Json::Value* address = nullptr;
        // The address is fetched before the first round and written through after it, as a host
        // that keeps the address would do.
        ASSERT_EQ(fresh.device->DeviceIoControl(803, nullptr, 0, &address, sizeof address, size),
                  0);
        fresh.clock.advance(1);
        drive(*fresh.device, round_frames(1.0f, 100));
        *address = value;
        fresh.clock.advance(1);
        // This round meets the retyped value. In modes 1 and 5 it rebuilds the snapshot itself; in
        // mode 3 the export below does.
        EXPECT_NO_THROW(drive(*fresh.device, round_frames(2.0f, 100)));
      }
      // One entry for each of the two rounds, so the retyped snapshot cost neither the history nor
      // the batch of the second.
      EXPECT_EQ(fresh.sink.history.size(), 2u);
      EXPECT_EQ(fresh.sink.batches.size(), 2u);
      std::string text(65536, '\0');
      int size = 0;
      CaptureStdout quiet;
      ASSERT_EQ(fresh.device->DeviceIoControl(801, nullptr, 0, text.data(),
                                              static_cast<int>(text.size()), size),
                0);
      const Json::Value snap = parse(Bytes(text.begin(), text.begin() + size));
      ASSERT_TRUE(snap.isObject());
      // All 98 members are back, and the voltage of 82 belongs to the second round, so nothing is
      // left over from the first.
      EXPECT_EQ(snap.size(), 98u);
      EXPECT_EQ(snap["A相电压"].asDouble(), 82.0);
    }
  }
}

// ---- The default path: the write outcome, then the host ------------------------------

TEST_F(CommandTest, OtherCodesReportTheOutcomeThenCallTheHost) {
  rig.sink.control_result = 7;
  // `size` is what must be reported and `filled` how many output bytes must change. The outcome
  // takes 4 bytes: with less room it is left out and the size is 0, yet the host is still called
  // and its result returned. With 16 bytes only the first 4 change.
  const struct {
    int code;
    int capacity;
    int size;
    std::size_t filled;
  } cases[] = {
      {0, 4, 4, 4}, {0, 3, 0, 0}, {0, 0, 0, 0}, {0, -8, 0, 0}, {0, 16, 4, 4}, {999, 4, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " capacity " << c.capacity);
    rig.sink.control_codes.clear();
    const Call r = call(c.code, {}, c.capacity);
    EXPECT_EQ(r.result, 7);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(rig.sink.control_codes, std::vector<int>{c.code});
    // The expected buffer is the fill with the outcome laid over its start. No write has been
    // made, so the outcome is -1.
    Bytes want(r.out.size(), 0xAA);
    const std::int32_t none = -1;
    if (c.filled > 0) std::memcpy(want.data(), &none, c.filled);
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(CommandTest, NegativeCapacityCountsAsNone) {
  round(1.0f);
  int size = kUntouched;
  CaptureStdout quiet;
  // A null output is accepted here because the capacity promises no room: the call fails but still
  // reports the size. With a positive capacity a null output is refused and the size stays
  // unwritten.
  EXPECT_EQ(rig.device->DeviceIoControl(801, nullptr, 0, nullptr, -1, size), -1);
  EXPECT_GT(size, 5);
  EXPECT_EQ(rig.device->DeviceIoControl(803, nullptr, 0, nullptr, -1, size), -1);
  EXPECT_EQ(size, static_cast<int>(sizeof(void*)));
}

// Outside modes 1 and 5 a round does not rebuild the snapshot: the exports do it.
TEST_F(CommandTest, ExportsBringTheSnapshotUpToDate) {
  // Each export gets a device of its own; on a shared one the first export would already have
  // built the snapshot for the second.
  for (const int code : {801, 803}) {
    SCOPED_TRACE(code);
    Rig fresh;
    Json::Value settings;
    settings["appSetting"]["b_mode"] = 0;
    {
      CaptureStdout quiet;
      fresh.device->InitSetting(settings);
      drive(*fresh.device, round_frames(1.0f, 100));
    }
    // Room for either answer: the text of 801 or the pointer of 803.
    Bytes out(65536, 0);
    int size = 0;
    CaptureStdout quiet;
    ASSERT_EQ(fresh.device->DeviceIoControl(code, nullptr, 0, out.data(), 65536, size), 0);
    Json::Value snapshot;
    if (code == 801) {
      snapshot = parse(Bytes(out.begin(), out.begin() + size));
    } else {
      const Json::Value* p = nullptr;
      std::memcpy(&p, out.data(), sizeof p);
      // Copied while the device that owns the snapshot still exists.
      snapshot = *p;
    }
    EXPECT_EQ(snapshot["A相电压"].asDouble(), 81.0);
  }
}
