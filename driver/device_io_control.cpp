// The control commands: register writes, JSON payloads for the host, snapshot export.
#include <cstring>
#include <exception>

// The command payloads and the export use the classic reader and compact writer, whose
// behaviour the host relies on.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#include <json/writer.h>

#include "control_codes.h"
#include "diagnostic_line.h"
#include "halvik_presk_qm412c.h"

using qm412c::kExportAddress;
using qm412c::kExportText;
using qm412c::kPayload310;
using qm412c::kPayload320;
using qm412c::kWriteMultiple;
using qm412c::kWriteSingle;

namespace {

std::uint16_t input_word(const void* in, int index) {
  std::uint16_t w;
  std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * index, sizeof w);
  return w;
}

}  // namespace

int HALVIK_PRESK_QM412C::DeviceIoControl(int code, const void* in, int in_length, void* out,
                                         int capacity, int& size) {
  diagnostic_line::write_number("HALVIK_PRESK_QM412C::DeviceIoControl ", code);
  // Buffers that cannot be what their lengths say are refused before anything is touched.
  if (capacity < 0) capacity = 0;
  if (in_length < 0 || (in == nullptr && in_length > 0) || (out == nullptr && capacity > 0)) {
    return -1;
  }
  switch (code) {
    case kWriteSingle:
      return WriteSingle(in, in_length);
    case kWriteMultiple:
      return WriteMultiple(in, in_length);
    case kPayload310:
    case kPayload320:
      return PassPayload(code, in, in_length, out, capacity, size);
    case kExportText:
      return ExportSnapshotText(out, capacity, size);
    case kExportAddress:
      return ExportSnapshotAddress(out, capacity, size);
    default:
      break;
  }
  if (capacity >= 4) {
    const std::int32_t result = write_result_;
    std::memcpy(out, &result, sizeof result);
    size = 4;
  } else {
    size = 0;
  }
  return SMDVDevice::DeviceIoControl(code, in, in_length, out, capacity, size);
}

int HALVIK_PRESK_QM412C::WriteSingle(const void* in, int in_length) {
  if (in_length < 4) return -1;
  step_ = kWriteSingle;
  write_result_ = -1;
  OpenPort();
  const std::uint16_t address = input_word(in, 0);
  const std::uint16_t value = input_word(in, 1);
  expected_reply_ = value;
  modbus_write_register(address, value);
  return 0;
}

int HALVIK_PRESK_QM412C::WriteMultiple(const void* in, int in_length) {
  const int count = in_length / 2 - 1;
  // One request carries at most 123 registers; more could never be confirmed.
  if (in_length < 4 || count > static_cast<int>(smd::kMaxWriteRegisters)) return -1;
  step_ = kWriteMultiple;
  write_result_ = -1;
  OpenPort();
  expected_reply_ = count;
  std::uint16_t values[smd::kMaxWriteRegisters];
  for (int i = 0; i < count; ++i) values[i] = input_word(in, i + 1);
  modbus_write_registers(input_word(in, 0), count, values);
  return 0;
}

int HALVIK_PRESK_QM412C::PassPayload(int code, const void* in, int in_length, void* out,
                                     int capacity, int& size) {
  step_ = code;
  write_result_ = -1;
  OpenPort();
  if (!(code == kPayload320 && b_mode_ == 1)) {
    const char* text = static_cast<const char*>(in);
    Json::Value payload;
    Json::Reader reader;
    if (text == nullptr) return -1;
    // The reader throws rather than fails on very deep nesting: that is no JSON either.
    try {
      if (!reader.parse(text, text + in_length, payload, true)) return -1;
    } catch (const std::exception&) {
      return -1;
    }
    // Only an object can carry a "signal_id"; anything else is no payload for the host.
    if (!payload.isObject()) return -1;
  }
  return SMDVDevice::DeviceIoControl(code, in, in_length, out, capacity, size);
}

int HALVIK_PRESK_QM412C::ExportSnapshotText(void* out, int capacity, int& size) {
  GenJsonData();
  // The text is copied out under the lock: it is the device's own, kept for the next call.
  std::lock_guard<std::mutex> lock(data_mutex_);
  const std::string& text = snapshot_text_.of(json_data_);
  size = static_cast<int>(text.size());
  if (text.size() > static_cast<std::size_t>(capacity)) return -1;
  std::memcpy(out, text.data(), text.size());
  return 0;
}

int HALVIK_PRESK_QM412C::ExportSnapshotAddress(void* out, int capacity, int& size) {
  GenJsonData();
  Json::Value* address = &json_data_;
  size = static_cast<int>(sizeof address);
  if (capacity < static_cast<int>(sizeof address)) return -1;
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    snapshot_shared_ = true;
  }
  std::memcpy(out, &address, sizeof address);
  return 0;
}
