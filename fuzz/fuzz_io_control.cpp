#include <json/reader.h>

#include <cstring>

#include "fuzz_input.h"
#include "fuzz_rig.h"
#include "fuzz_targets.h"

namespace qm412c_fuzz {
namespace {

// The codes the driver handles itself, and two the host base gets; any other code comes
// straight from the input.
constexpr int kCodes[] = {206, 210, 310, 320, 801, 803, 0, -1};
constexpr std::size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

// The largest output buffer offered; a whole snapshot takes about 5 KiB.
constexpr int kMaxCapacity = 16384;

void check_result(int code, int result, int size, int capacity,
                  const std::vector<std::uint8_t>& out) {
  if (code == 801) {
    require(result == 0 || result == -1, "801 gives 0 or -1");
    require(size >= 0, "801 tells the text's size");
    if (result == 0) {
      require(size <= capacity, "801 text within the buffer");
      Json::Value snapshot;
      const char* text = reinterpret_cast<const char*>(out.data());
      require(Json::Reader().parse(text, text + size, snapshot, false), "801 text is JSON");
    } else {
      require(size > capacity, "801 refused only when the text does not fit");
    }
  } else if (code == 803) {
    require(size == static_cast<int>(sizeof(void*)), "803 size is one pointer");
    require(result == (capacity >= size ? 0 : -1), "803 refused only when it does not fit");
  }
}

}  // namespace

int fuzz_io_control(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  FuzzRig rig;
  {
    Json::Value settings;
    settings["appSetting"]["b_mode"] = (input.byte() & 1) ? "5" : "1";
    rig.device->InitSetting(settings);
  }
  float base = 1.0f;
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    if ((op & 0x07) == 0) {
      rig.round(base);
      base += 100.0f;
      continue;
    }
    const std::uint8_t pick = input.byte();
    const int code = pick < kCodeCount ? kCodes[pick] : (pick < 64 ? input.i32() : 1000 + pick);
    // Capacities around the edges that matter, and any other up to the largest offered.
    int capacity = static_cast<int>(input.u16() % (kMaxCapacity + 1));
    if (op & 0x08) capacity = -capacity;
    const std::vector<std::uint8_t> in = input.bytes(input.u16() % 1024);
    std::vector<std::uint8_t> out(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
    // An empty buffer is passed as none at all, as a host may.
    const void* in_ptr = in.empty() && (op & 0x10) ? nullptr : in.data();
    void* out_ptr = out.empty() && (op & 0x20) ? nullptr : out.data();
    int out_size = (op & 0x40) ? -7 : 0;
    const int result = rig.device->DeviceIoControl(code, in_ptr, static_cast<int>(in.size()),
                                                   out_ptr, capacity, out_size);
    check_result(code, result, out_size, capacity < 0 ? 0 : capacity, out);
    rig.check();
  }
  return 0;
}

}  // namespace qm412c_fuzz
