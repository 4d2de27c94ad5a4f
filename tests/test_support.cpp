/*
 * Turns host callbacks into recorded vectors and builds CRC-framed messages that are pushed
 * straight into a device. A Rig joins sink, in-memory line, controller and device; read_request
 * and read_response end in with_crc, round_frames strings them into one round, and drive hands
 * that round to process. The stdout and locale helpers change process-wide state on construction
 * and put it back on destruction, so nested ones must end in reverse order.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <iostream>
#include <sstream>

namespace testing_support {

void RecordingSink::on_publish(std::uint32_t, int kind, const unsigned char* data, int length,
                               bool flag) {
  // Copies the bytes, so a test can still read them after the caller's buffer is gone.
  published.push_back({kind, Bytes(data, data + length), flag});
}
void RecordingSink::on_history(std::uint32_t, const unsigned char* data, int length) {
  history.emplace_back(data, data + length);
}
bool RecordingSink::on_check_threshold(std::uint32_t, const std::string& id,
                                       const std::string& name, float value, int flag) {
  checks.push_back({id, name, value, flag});
  return check_threshold_result;
}
void RecordingSink::on_check_threshold_bool(std::uint32_t, int level,
                                            const std::string& signal_name,
                                            const std::string& alarm_id,
                                            const std::string& value_text,
                                            const std::string& alarm_text, bool alarmed,
                                            unsigned short flag) {
  threshold_bools.push_back({level, signal_name, alarm_id, value_text, alarm_text, alarmed, flag});
}
void RecordingSink::on_ao_report(std::uint32_t, const std::string& signal_id, float value) {
  ao_reports.push_back({signal_id, value});
}
bool RecordingSink::on_batch(std::uint32_t, const std::vector<rule_value>& batch) {
  batches.push_back(batch);
  return batch_result;
}
// Leaves the output buffer and the size untouched, so the caller keeps whatever it had put there.
int RecordingSink::on_control(std::uint32_t, int code, const void*, int, void*, int, int&) {
  control_codes.push_back(code);
  return control_result;
}
void RecordingSink::on_error(std::uint32_t, const std::string& reason) {
  errors.push_back(reason);
}

// The controller takes the addresses of sink and line, which are declared before it and so are
// destroyed after it.
Rig::Rig()
    : controller(std::make_shared<SMDController>(&sink, &line)),
      device(std::make_unique<HALVIK_PRESK_QM412C>()) {
  // Set before Init, so that any time read during Init already comes from the fake clock.
  device->set_clock(&clock);
  device->Init(controller, 17, Json::Value());
}
Rig::~Rig() = default;

Bytes with_crc(Bytes body) {
  const std::uint16_t crc = smd::modbus_crc16(body.data(), body.size());
  // Modbus RTU sends the CRC low byte first, unlike the register values.
  body.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

Bytes read_request(std::uint8_t address, std::uint8_t function, std::uint16_t start,
                   std::uint16_t count) {
  return with_crc({address, function, static_cast<std::uint8_t>(start >> 8),
                   static_cast<std::uint8_t>(start & 0xFFu), static_cast<std::uint8_t>(count >> 8),
                   static_cast<std::uint8_t>(count & 0xFFu)});
}

Bytes read_response(std::uint8_t address, std::uint8_t function,
                    const std::vector<std::uint16_t>& registers) {
  // The byte count is a single byte: 20 floats make 40 registers and a count of 80, while 128
  // registers would wrap to 0.
  Bytes body{address, function, static_cast<std::uint8_t>(2 * registers.size())};
  for (std::uint16_t r : registers) {
    body.push_back(static_cast<std::uint8_t>(r >> 8));
    body.push_back(static_cast<std::uint8_t>(r & 0xFFu));
  }
  return with_crc(std::move(body));
}

std::vector<std::uint16_t> float_registers(const std::vector<float>& values) {
  std::vector<std::uint16_t> regs;
  for (float f : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // 1.0f has the bits 0x3F800000, giving the registers 0x0000 and then 0x3F80.
    regs.push_back(static_cast<std::uint16_t>(bits & 0xFFFFu));
    regs.push_back(static_cast<std::uint16_t>(bits >> 16));
  }
  return regs;
}

std::vector<Bytes> round_frames(float base, std::uint16_t ratio_base) {
  std::vector<Bytes> frames{read_request(1, 3, 4000, 40)};
  float next = base;
  // Captures next by reference, so the values run on from one response to the next: base 3 gives 3
  // to 22, then 23 to 42, and ends at 86 in the fifth response.
  auto floats = [&next](std::size_t n) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(next++);
    return float_registers(v);
  };
  for (int k = 0; k < 4; ++k) frames.push_back(read_response(1, 3, floats(20)));
  frames.push_back(read_response(1, 3, floats(4)));
  std::vector<std::uint16_t> ratios;
  for (std::uint16_t i = 0; i < 13; ++i)
    ratios.push_back(static_cast<std::uint16_t>(ratio_base + i));
  frames.push_back(read_response(1, 3, ratios));
  return frames;
}

std::vector<int> drive(HALVIK_PRESK_QM412C& device, const std::vector<Bytes>& frames) {
  std::vector<int> results;
  // Iterates by copy because process gets a mutable pointer; the caller's frames stay unchanged
  // and can be replayed.
  for (Bytes f : frames)
    results.push_back(device.process(f.data(), static_cast<unsigned>(f.size())));
  return results;
}

Bytes record_bytes(const HALVIK_PRESK_QM412C& device) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&device.record());
  return Bytes(p, p + sizeof(HALVIK_PRESK_QM412C_Data_t));
}

CaptureStdout::CaptureStdout() : old_(std::cout.rdbuf()), buffer_(new std::ostringstream) {
  std::cout.rdbuf(buffer_->rdbuf());
}
CaptureStdout::~CaptureStdout() {
  // Must come before the delete, or std::cout would be left pointing at a freed buffer.
  std::cout.rdbuf(old_);
  delete buffer_;
}
std::string CaptureStdout::text() {
  return buffer_->str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// std::locale throws for an unknown name before the global locale is replaced, so a failed
// construction changes nothing.
GlobalLocale::GlobalLocale(const char* name) : previous_(std::locale::global(std::locale(name))) {}
GlobalLocale::~GlobalLocale() {
  std::locale::global(previous_);
}

Json::Value parse_json(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  // A non-fatal check: after a parse failure the test goes on with whatever value holds.
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
  return value;
}

}  // namespace testing_support
