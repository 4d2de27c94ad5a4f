/*
 * Asks a device for its text or its write outcome through DeviceIoControl, and turns a call
 * without a usable answer into a fixed fallback value.
 */
#include "device_commands.h"

#include <cstdint>
#include <vector>

#include "smd_sp_device.h"

namespace {
constexpr int kExportText = 801;
constexpr int kOutcomeCode = 0;  // a code the device does not handle: it reports the outcome
}  // namespace

std::string snapshot_text(SMDSPDevice& device) {
  std::vector<char> buf(64 * 1024);
  int size = 0;
  int r = device.DeviceIoControl(kExportText, nullptr, 0, buf.data(), static_cast<int>(buf.size()),
                                 size);
  // A failed call may have set size to the room it needs: with 70000 against the 65536 bytes
  // given, the buffer grows to 70000 and the call is made once more.
  if (r != 0 && size > static_cast<int>(buf.size())) {
    buf.resize(static_cast<std::size_t>(size));
    r = device.DeviceIoControl(kExportText, nullptr, 0, buf.data(), size, size);
  }
  if (r != 0 || size <= 0) return "null";
  std::string text(buf.data(), static_cast<std::size_t>(size));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int write_outcome(SMDSPDevice& device) {
  std::int32_t result = -1;
  int size = 0;
  device.DeviceIoControl(kOutcomeCode, nullptr, 0, &result, sizeof result, size);
  return size == 4 ? result : -1;
}
