// The host's Modbus layer: the response parser in front of process_payload, the route of
// write replies, and the request frames it puts on the line.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sp_modbus.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// A Modbus device that only records what reaches process_payload.
class ProbeDevice : public SPModbus {
 public:
  struct Call {
    tab_type tab;
    std::vector<std::uint16_t> words;  // payload_ read in the machine's byte order
  };
  // Length counts 16-bit registers, not bytes, so twice that many bytes are copied out of
  // payload_. The copy is skipped at zero because an empty vector's data() may be null. The 7
  // differs from the -1 of a refusal, so a test that sees 7 knows this return value came back
  // through process or deliver_write_reply.
  int process_payload(tab_type tab, unsigned int length) override {
    std::vector<std::uint16_t> words(length);
    if (length > 0) std::memcpy(words.data(), payload_, 2 * length);
    calls.push_back({tab, words});
    return 7;
  }
  std::vector<Call> calls;
};

// The controller is given the addresses of sink and line, so both are declared before it. Members
// are destroyed in reverse order, which ends dev and the controller first; moving sink or line
// below them would leave dangling pointers during teardown.
struct ParserTest : ::testing::Test {
  RecordingSink sink;
  MemoryTransport line;
  std::shared_ptr<SMDController> controller = std::make_shared<SMDController>(&sink, &line);
  ProbeDevice dev;

  // The 9 is not the slave address on the wire: the write requests expected below start with 0x01.
  ParserTest() { dev.Init(controller, 9, Json::Value()); }

  struct Outcome {
    int result;
    std::vector<std::string> out;
  };
  // The result of one call and the lines it printed.
  template <typename Call>
  Outcome run(Call call) {
    // The capture must exist before the call and be read before it goes out of scope, otherwise
    // the printed lines would miss the Outcome.
    CaptureStdout capture;
    const int r = call();
    return {r, lines(capture.text())};
  }
  // The frame is taken by value, so process works on a copy and the const case tables stay
  // untouched. An empty frame is passed as a null pointer with length 0, which is what the
  // "nothing" case relies on.
  Outcome parse(Bytes frame) {
    return run([&] {
      return dev.process(frame.empty() ? nullptr : frame.data(),
                         static_cast<unsigned>(frame.size()));
    });
  }
  Outcome write_reply(const Bytes& frame) {
    return run(
        [&] { return dev.deliver_write_reply(frame.data(), static_cast<unsigned>(frame.size())); });
  }
};

// Compared as the whole output of a call, so a second printed line fails a test just as a missing
// one does.
const std::vector<std::string> kErrorLine{"SPModbus get error"};

}  // namespace

// ---- Read responses -----------------------------------------------------------------

TEST_F(ParserTest, ValidResponsesReachProcessPayloadInMachineOrder) {
  // Registers travel high byte first: data bytes 00 05 00 06 must arrive as the words 0x0005 and
  // 0x0006 whatever the machine's byte order.
  const struct {
    const char* what;
    Bytes frame;
    smd::ResponseExpectation expect;
    SPModbus::tab_type tab;
    std::vector<std::uint16_t> words;
  } cases[] = {
      // CRC of 01 03 02 01 03 is 0xD5F9, sent low byte first.
      {"one holding register",
       {0x01, 0x03, 0x02, 0x01, 0x03, 0xF9, 0xD5},
       {},
       SPModbus::TAB_REGISTERS,
       {0x0103}},
      {"one input register",
       {0x01, 0x04, 0x02, 0x00, 0x05, 0x79, 0x33},
       {1, 4, 1},
       SPModbus::TAB_INPUT_REGISTERS,
       {0x0005}},
      {"two registers as asked",
       {0x01, 0x03, 0x04, 0x00, 0x05, 0x00, 0x06, 0x6A, 0x30},
       {1, 3, 2},
       SPModbus::TAB_REGISTERS,
       {0x0005, 0x0006}},
      {"any slave when none is expected",
       {0x02, 0x03, 0x02, 0x00, 0x05, 0x3C, 0x47},
       {},
       SPModbus::TAB_REGISTERS,
       {0x0005}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev.calls.clear();
    // Set anew for each case, since the expectation belongs to one request. The last case shows
    // why: its frame comes from slave 2 and would be refused under the {1, 3, 2} of the case
    // before it.
    dev.expect_response(c.expect);
    const Outcome o = parse(c.frame);
    EXPECT_EQ(o.result, 7);
    EXPECT_TRUE(o.out.empty());
    // Stops the test here if nothing was recorded, because the next lines index calls[0].
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_EQ(dev.calls[0].tab, c.tab);
    EXPECT_EQ(dev.calls[0].words, c.words);
  }
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_EQ(dev.err_count(), 0);
}

// Every refused frame goes to on_error with its reason and never to process_payload; the
// payload of the last good response stays as it was.
TEST_F(ParserTest, MalformedFramesAndExceptionsGoToOnError) {
  // Even without an expectation the function code is limited: the function 6 frame below is
  // refused under this one.
  const smd::ResponseExpectation any{};
  const smd::ResponseExpectation one{1, 3, 1};  // slave 1, function 3, one register
  const char* kShort = "frame too short";
  const char* kCrc = "CRC mismatch";
  const char* kSlave = "answer from another slave";
  const char* kFunction = "unexpected function code";
  const char* kByteCount = "byte count disagrees with frame length";
  // One byte over the 256 that a Modbus RTU frame may have. The zeros at its end are not its CRC
  // either, so the expected reason also fixes the order: length is checked before CRC.
  Bytes too_long(257, 0x00);
  too_long[0] = 0x01;
  too_long[1] = 0x03;
  // The reasons pin the order of the checks. An exception from slave 2 is reported as the wrong
  // slave, so the slave is compared before the exception code is read. Byte counts are held
  // against the length: count 4 needs 3 + 4 + 2 = 9 bytes, but 7 came. The odd count 3 does match
  // its 8 bytes and is still refused, as registers take two bytes each.
  const struct {
    const char* what;
    smd::ResponseExpectation expect;
    const char* reason;
    Bytes frame;
  } cases[] = {
      {"nothing", any, kShort, {}},
      {"four bytes", any, kShort, {0x01, 0x03, 0x02, 0x00}},
      {"257 bytes", any, "frame too long", too_long},
      {"CRC low byte off", any, kCrc, {0x01, 0x03, 0x02, 0x00, 0x05, 0x78, 0x46}},
      {"CRC bytes swapped", any, kCrc, {0x01, 0x03, 0x02, 0x01, 0x03, 0xD5, 0xF9}},
      {"another slave", one, kSlave, {0x02, 0x03, 0x02, 0x00, 0x05, 0x3C, 0x47}},
      {"exception from another slave", one, kSlave, {0x02, 0x83, 0x02, 0x30, 0xF1}},
      // 01 83 02: function 3 with 0x80, exception code 2 (illegal data address); CRC 0xF1C0.
      {"exception", any, "exception response (code 2)", {0x01, 0x83, 0x02, 0xC0, 0xF1}},
      {"exception, a byte too many", any, kByteCount, {0x01, 0x83, 0x02, 0x00, 0xF1, 0x50}},
      {"function 6 for a read", any, kFunction, {0x01, 0x06, 0x02, 0x00, 0x05, 0x78, 0x8B}},
      {"function 4 for function 3", one, kFunction, {0x01, 0x04, 0x02, 0x00, 0x05, 0x79, 0x33}},
      {"count 4, two data bytes", any, kByteCount, {0x01, 0x03, 0x04, 0x00, 0x05, 0x98, 0x46}},
      {"count 255, two data bytes", any, kByteCount, {0x01, 0x03, 0xFF, 0x00, 0x05, 0xE9, 0xB7}},
      {"odd count", any, kByteCount, {0x01, 0x03, 0x03, 0x00, 0x05, 0x01, 0x87, 0x1E}},
      {"two registers for one",
       one,
       "register count differs from the request",
       {0x01, 0x03, 0x04, 0x00, 0x05, 0x00, 0x06, 0x6A, 0x30}},
  };
  // A good response first: its payload must survive every refusal.
  ASSERT_EQ(parse({0x01, 0x03, 0x02, 0x01, 0x03, 0xF9, 0xD5}).result, 7);
  // Copied before the records are cleared; the loop compares the device's payload with this word,
  // 0x0103, after each refusal.
  const std::vector<std::uint16_t> payload = dev.calls[0].words;
  dev.calls.clear();
  // Runs in step with err_count(), which is not reset between cases: each refusal must add exactly
  // one, and the good response before the loop must have added none.
  int errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev.expect_response(c.expect);
    sink.errors.clear();
    const Outcome o = parse(c.frame);
    ++errors;
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, kErrorLine);
    EXPECT_EQ(sink.errors, std::vector<std::string>{c.reason});
    EXPECT_TRUE(dev.calls.empty());
    EXPECT_EQ(dev.err_count(), errors);
    std::uint16_t word0;
    // Most refused frames carry other data, such as 0x0005, so a parser that stored the payload
    // before finishing its checks would show up here.
    std::memcpy(&word0, dev.payload(), sizeof word0);
    EXPECT_EQ(word0, payload[0]);
  }
}

// ---- Write replies ------------------------------------------------------------------

TEST_F(ParserTest, WriteRepliesReachProcessPayloadAsConfirmationWords) {
  const unsigned short values[2] = {1, 2};
  const struct {
    const char* what;
    bool multiple;
    Bytes reply;
    // Function 6 yields one word, the echoed value (0x0064 is 100). Function 16 yields the start
    // address and the count, so 0x0010 and 2 become {16, 2}. The third case confirms 3 registers
    // after a write of 2: the count is handed on as received, not compared with the request.
    std::vector<std::uint16_t> words;
  } cases[] = {
      {"function 6 echoes 100", false, {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}, {100}},
      {"function 16 confirms 2", true, with_crc({0x01, 0x10, 0x00, 0x10, 0x00, 0x02}), {16, 2}},
      {"function 16 confirms 3", true, with_crc({0x01, 0x10, 0x00, 0x10, 0x00, 0x03}), {16, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev.calls.clear();
    CaptureStdout quiet;
    // The write has to go out before the reply is delivered, because the reply is matched against
    // the function code of the pending write.
    if (c.multiple) {
      dev.modbus_write_registers(0x0010, 2, values);
    } else {
      dev.modbus_write_register(0x0010, 100);
    }
    EXPECT_EQ(dev.deliver_write_reply(c.reply.data(), static_cast<unsigned>(c.reply.size())), 7);
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_EQ(dev.calls[0].tab, SPModbus::TAB_REGISTERS);
    EXPECT_EQ(dev.calls[0].words, c.words);
    // An accepted reply ends the pending write.
    EXPECT_EQ(dev.pending_write_function(), 0);
  }
}

TEST_F(ParserTest, RefusedWriteRepliesGoToOnError) {
  const struct {
    const char* what;
    Bytes reply;
    const char* reason;
  } cases[] = {
      {"exception to function 6", {0x01, 0x86, 0x02, 0xC3, 0xA1}, "exception response (code 2)"},
      {"reply to function 16",
       {0x01, 0x10, 0x00, 0x10, 0x00, 0x01, 0x00, 0x0C},
       "unexpected function code"},
      {"CRC off", {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x88, 0xE4}, "CRC mismatch"},
      {"seven bytes", with_crc({0x01, 0x06, 0x00, 0x10, 0x00}),
       "byte count disagrees with frame length"},
      {"another slave", with_crc({0x05, 0x06, 0x00, 0x10, 0x00, 0x64}),
       "answer from another slave"},
  };
  {
    CaptureStdout quiet;
    // One write serves the whole loop, since a refused reply leaves it pending.
    dev.modbus_write_register(0x0010, 100);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.errors.clear();
    const Outcome o = write_reply(c.reply);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, kErrorLine);
    EXPECT_EQ(sink.errors, std::vector<std::string>{c.reason});
    EXPECT_TRUE(dev.calls.empty());
    // Still 6 after a refusal, so a correct reply arriving later could still be matched. This also
    // holds for the exception reply, 0x86, which is function 6 with 0x80 added.
    EXPECT_EQ(dev.pending_write_function(), 6);
  }
}

// ---- Requests -----------------------------------------------------------------------

TEST_F(ParserTest, WriteRequestsGoOutWithTheirCrc) {
  const unsigned short three[3] = {1, 2, 3};
  {
    CaptureStdout quiet;
    // 01 06 00 10 00 64: CRC 0xE489, low byte first.
    EXPECT_EQ(dev.modbus_write_register(0x0010, 100), 1);
    // The return value is the number of registers written. In the frame, the count 00 03 is
    // followed by the byte count 06, two for each register.
    EXPECT_EQ(dev.modbus_write_registers(0x0020, 3, three), 3);
    // The highest address and value together, to show that neither is cut or sign-extended on its
    // way into the frame.
    EXPECT_EQ(dev.modbus_write_register(0xFFFF, 0xFFFF), 1);
  }
  EXPECT_EQ(line.sent(), (std::vector<Bytes>{
                             {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4},
                             {0x01, 0x10, 0x00, 0x20, 0x00, 0x03, 0x06, 0x00, 0x01, 0x00, 0x02,
                              0x00, 0x03, 0x3B, 0xEB},
                             with_crc({0x01, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}),
                         }));
}

TEST_F(ParserTest, WriteRequestsThatCannotBeFormedSendNothing) {
  // Holds 124 values so that the count one over the limit of 123 is still backed by real memory;
  // the refusal then rests on the count alone.
  std::vector<unsigned short> values(124, 1);
  CaptureStdout quiet;
  EXPECT_EQ(dev.modbus_write_registers(0x0020, 0, values.data()), -1);
  EXPECT_EQ(dev.modbus_write_registers(0x0020, -1, values.data()), -1);
  EXPECT_EQ(dev.modbus_write_registers(0x0020, 124, values.data()), -1);
  EXPECT_EQ(dev.modbus_write_registers(0x0020, 2, nullptr), -1);
  EXPECT_TRUE(line.sent().empty());
  // A request that was never sent must not leave the device waiting for a reply.
  EXPECT_EQ(dev.pending_write_function(), 0);
}

// Each builder on a buffer of exactly the frame's size, then on one a byte short.
TEST(ModbusFrames, BuildersWriteTheFramesByteForByte) {
  using Build = std::function<std::size_t(std::uint8_t*, std::size_t)>;
  // Static, so the lambdas below can use these arrays without capturing them.
  static const std::uint16_t kTwo[2] = {1, 2};
  static const std::uint16_t kOne[1] = {0x0103};
  const struct {
    const char* what;
    Build build;
    Bytes frame;
  } cases[] = {
      // The classic example: read one register at 0 from slave 1, CRC 0x0A84.
      {"read 1 at 0",
       [](std::uint8_t* o, std::size_t n) { return smd::build_read_request(o, n, 1, 3, 0, 1); },
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
      {"read 40 at 4000",
       [](std::uint8_t* o, std::size_t n) { return smd::build_read_request(o, n, 1, 3, 4000, 40); },
       {0x01, 0x03, 0x0F, 0xA0, 0x00, 0x28, 0x46, 0xE2}},
      {"write 100 to 0x0010",
       [](std::uint8_t* o, std::size_t n) { return smd::build_write_single(o, n, 1, 0x0010, 100); },
       {0x01, 0x06, 0x00, 0x10, 0x00, 0x64, 0x89, 0xE4}},
      {"write 1, 2 to 0x0010",
       [](std::uint8_t* o, std::size_t n) {
         return smd::build_write_multiple(o, n, 1, 0x0010, 2, kTwo);
       },
       {0x01, 0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02, 0x22, 0xA2}},
      {"answer 0x0103",
       [](std::uint8_t* o, std::size_t n) { return smd::build_read_response(o, n, 1, 3, kOne, 1); },
       {0x01, 0x03, 0x02, 0x01, 0x03, 0xF9, 0xD5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Four spare bytes filled with 0xEE follow the frame. The builder is told the exact frame
    // size, so a changed byte right behind it reveals an overrun.
    Bytes out(c.frame.size() + 4, 0xEE);
    ASSERT_EQ(c.build(out.data(), c.frame.size()), c.frame.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.frame.size())), c.frame);
    EXPECT_EQ(out[c.frame.size()], 0xEE) << "wrote past the frame";
    EXPECT_EQ(c.build(out.data(), c.frame.size() - 1), 0u);
    EXPECT_EQ(c.build(nullptr, 256), 0u);
  }
}

// The limits keep frames within 256 bytes. A write of n registers takes 9 + 2n bytes: 123 give
// 255, while 124 would give 257. A read request is 8 bytes for any count, so 126 is refused for
// its answer, which would need 5 + 252 = 257.
TEST(ModbusFrames, RequestsOutOfRangeAreNotFormed) {
  std::uint8_t out[smd::kMaxAdu];
  std::vector<std::uint16_t> values(124, 1);
  EXPECT_EQ(smd::build_read_request(out, sizeof out, 1, 3, 0, 0), 0u);
  EXPECT_EQ(smd::build_read_request(out, sizeof out, 1, 3, 0, 126), 0u);
  EXPECT_EQ(smd::build_read_request(out, sizeof out, 1, 3, 0, 125), 8u);
  EXPECT_EQ(smd::build_write_multiple(out, sizeof out, 1, 0, 0, values.data()), 0u);
  EXPECT_EQ(smd::build_write_multiple(out, sizeof out, 1, 0, 124, values.data()), 0u);
  EXPECT_EQ(smd::build_write_multiple(out, sizeof out, 1, 0, 123, values.data()), 255u);
  // The count exceeds the 124 values held here, so the refusal has to come before any value is
  // read.
  EXPECT_EQ(smd::build_read_response(out, sizeof out, 1, 3, values.data(), 126), 0u);
}
