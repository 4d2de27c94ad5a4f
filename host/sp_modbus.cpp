/*
 * Turns Modbus read responses and write replies into 16-bit words in payload_ and hands them to
 * the device's process_payload. A write records its function code in pending_write_ before
 * sending; while that is set, process() answers a valid read response with 1 and delivers nothing.
 * The wait ends when deliver_write_reply() accepts the reply, when process() meets a matching
 * exception, or when expect_response() announces a new read. Frames that fail their check go
 * through refuse(), which counts and reports them and yields -1.
 */
#include "sp_modbus.h"

#include <cstring>
#include <iostream>

#include "host_sink.h"
#include "report_settings.h"

SPModbus::SPModbus() : modbus_ctx_(&ctx_) {}
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& settings) {
  setting_error_.clear();
  const bool object = settings.isObject();
  // Looking up a key in a JSON array or string is an error, so anything but an object is read as
  // if both sections were null.
  const Json::Value& modbus = object ? settings["modbus"] : Json::Value::nullSingleton();
  const Json::Value& report = object ? settings["report"] : Json::Value::nullSingleton();
  // Both are read before either is taken: refused settings change nothing.
  ModbusSettings line = settings_;
  ReportSettings filters = ao_settings_;
  if (!parse_modbus_settings(modbus, &line, &setting_error_) ||
      !parse_report_settings(report, &filters, &setting_error_)) {
    return false;
  }
  settings_ = std::move(line);
  ao_settings_ = std::move(filters);
  baud_rate_ = settings_.baud;
  return true;
}

int SPModbus::on_error(int, const char* reason) {
  sink().on_error(data_id_, reason != nullptr ? reason : "");
  // One piece, flushed: a line written on another thread at the same time stays whole.
  static const char kLine[] = "SPModbus get error\n";
  std::cout.write(kLine, sizeof kLine - 1);
  std::cout.flush();
  return 0;
}

int SPModbus::refuse(smd::FrameResult result, std::uint8_t exception_code) {
  std::string reason = smd::frame_result_text(result);
  if (result == smd::FrameResult::exception) {
    reason += " (code " + std::to_string(exception_code) + ")";
  }
  // Counted before on_error(), so an override of it already sees the new total.
  ++err_count_;
  on_error(static_cast<int>(result), reason.c_str());
  return -1;
}

int SPModbus::process(unsigned char* frame, unsigned int length) {
  smd::ReadResponse r;
  const smd::FrameResult result = smd::check_read_response(frame, length, expect_, &r);
  if (result != smd::FrameResult::ok) {
    // An exception is the pending write's reply too: the write no longer awaits one.
    if (result == smd::FrameResult::exception && length > 1 &&
        (frame[1] & 0x7Fu) == pending_write_.load()) {
      pending_write_.store(0);
    }
    return refuse(result, r.exception_code);
  }
  // The answer to a read sent before the write: not the write's reply, which alone judges
  // the write.
  if (pending_write_.load() != 0) return 1;
  // Registers go into the payload in the machine's byte order.
  const std::size_t registers = r.byte_count / 2;
  for (std::size_t i = 0; i < registers; ++i) {
    // The bytes 0x12 0x34 become the word 0x1234. memcpy is used because payload_ is a plain byte
    // array with no promised alignment for 16-bit access.
    const std::uint16_t word = smd::be16(r.data + 2 * i);
    std::memcpy(payload_ + 2 * i, &word, sizeof word);
  }
  const tab_type tab = r.function == 4 ? TAB_INPUT_REGISTERS : TAB_REGISTERS;
  return process_payload(tab, static_cast<unsigned int>(registers));
}

int SPModbus::modbus_write_register(int address, int value) {
  std::uint8_t frame[8];
  const std::size_t n = smd::build_write_single(frame, sizeof frame, settings_.slave,
                                                static_cast<std::uint16_t>(address),
                                                static_cast<std::uint16_t>(value));
  if (n == 0) return -1;
  // Set before the send, since the reply may reach the receive thread before SendData returns.
  pending_write_ = 6;
  return SendData(frame, static_cast<unsigned int>(n)) < 0 ? -1 : 1;
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  // Checked while count is still an int: narrowed to 16 bits first, 65537 would pass as 1.
  if (count <= 0 || count > static_cast<int>(smd::kMaxWriteRegisters)) return -1;
  std::uint8_t frame[smd::kMaxAdu];
  const std::size_t n = smd::build_write_multiple(frame, sizeof frame, settings_.slave,
                                                  static_cast<std::uint16_t>(address),
                                                  static_cast<std::uint16_t>(count), values);
  if (n == 0) return -1;
  pending_write_ = 16;
  return SendData(frame, static_cast<unsigned int>(n)) < 0 ? -1 : count;
}

int SPModbus::deliver_write_reply(const unsigned char* frame, unsigned int length) {
  smd::WriteReply r;
  const std::uint8_t pending = pending_write_.load();
  // With no write pending, the frame is checked as a reply to function 6.
  const std::uint8_t function = pending != 0 ? pending : 6;
  const smd::FrameResult result =
      smd::check_write_reply(frame, length, settings_.slave, function, &r);
  if (result != smd::FrameResult::ok) return refuse(result, r.exception_code);
  // Cleared before the payload goes out, so that a write started from within process_payload keeps
  // its own pending code.
  pending_write_ = 0;
  std::uint16_t words[2];
  unsigned int count = 1;
  if (r.function == 6) {
    words[0] = r.value;
  } else {
    words[0] = 16;
    words[1] = r.value;
    count = 2;
  }
  std::memcpy(payload_, words, count * sizeof(std::uint16_t));
  return process_payload(TAB_REGISTERS, count);
}
