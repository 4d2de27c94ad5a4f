#include <cstring>
#include <string>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>

#include "fuzz_input.h"
#include "fuzz_rig.h"
#include "fuzz_targets.h"

namespace qm412c_fuzz {
namespace {

constexpr int kExportText = 801;
constexpr int kExportAddress = 803;
constexpr int kCapacity = 1 << 20;

double double_of(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::uint64_t u64(FuzzInput& input) {
  const std::uint64_t low = static_cast<std::uint32_t>(input.i32());
  return low | static_cast<std::uint64_t>(static_cast<std::uint32_t>(input.i32())) << 32;
}

std::string text(FuzzInput& input) {
  const std::vector<std::uint8_t> bytes = input.bytes(input.byte() % 80);
  return std::string(bytes.begin(), bytes.end());
}

// A value of any kind the host could store: doubles of any bits, floats widened as the
// device widens them, integers, booleans, null, texts of any bytes, arrays and objects.
Json::Value any_value(FuzzInput& input, int depth) {
  switch (input.byte() % 10) {
    case 0:
      return Json::Value(double_of(u64(input)));
    case 1: {
      const std::uint32_t bits = static_cast<std::uint32_t>(input.i32());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return Json::Value(static_cast<double>(f));
    }
    case 2:
      return Json::Value(static_cast<Json::Int64>(u64(input)));
    case 3:
      return Json::Value(static_cast<Json::UInt64>(u64(input)));
    case 4:
      return Json::Value((input.byte() & 1) != 0);
    case 5:
      return Json::Value();
    case 6:
    case 7:
      return Json::Value(text(input));
    case 8: {
      Json::Value array(Json::arrayValue);
      if (depth < 3) array.append(any_value(input, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      if (depth < 3) object[text(input)] = any_value(input, depth + 1);
      return object;
    }
  }
}

// The member at `index` in key order, or a member of a name from the input past the end.
Json::Value& member(Json::Value& snapshot, FuzzInput& input) {
  const std::size_t index = input.byte();
  if (index < snapshot.size()) {
    Json::Value::iterator it = snapshot.begin();
    for (std::size_t i = 0; i < index; ++i) ++it;
    return *it;
  }
  return snapshot[text(input)];
}

}  // namespace

int fuzz_snapshot_text(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  FuzzRig rig;
  int out_size = 0;
  Json::Value* snapshot = nullptr;
  rig.device->DeviceIoControl(kExportAddress, nullptr, 0, &snapshot, sizeof snapshot, out_size);
  require(snapshot != nullptr, "803 hands out the snapshot's address");
  std::vector<char> out(kCapacity);
  float base = 1.0f;
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    switch (op % 8) {
      case 0: {  // a record of any bytes, as a cache restore brings it
        const std::vector<std::uint8_t> record = input.bytes(sizeof(HALVIK_PRESK_QM412C_Data_t));
        rig.device->LoadFromCache(record.data(), static_cast<int>(record.size()));
        break;
      }
      case 1:
        rig.round(base);
        base += 1000.0f;
        break;
      case 2:  // a member's value replaced by a double or a widened float: the same shape
        if (snapshot->isObject()) {
          member(*snapshot, input) =
              (op & 0x80) != 0 ? Json::Value(double_of(u64(input))) : any_value(input, 0);
        }
        break;
      case 3:
        if (snapshot->isObject()) member(*snapshot, input) = any_value(input, 0);
        break;
      case 4:
        if (snapshot->isObject() && snapshot->size() > 0) {
          Json::Value::iterator it = snapshot->begin();
          for (std::size_t i = input.byte() % snapshot->size(); i > 0; --i) ++it;
          snapshot->removeMember(it.name());
        }
        break;
      case 5: {  // the whole snapshot replaced: by a value of any kind, or an object
        if ((op & 0x80) != 0) {
          *snapshot = any_value(input, 0);
          break;
        }
        Json::Value replacement;
        for (int n = input.byte() % 4; n > 0; --n) replacement[text(input)] = any_value(input, 0);
        *snapshot = replacement;
        break;
      }
      default:  // unchanged: the kept text must still be the writer's
        break;
    }
    const int result =
        rig.device->DeviceIoControl(kExportText, nullptr, 0, out.data(), kCapacity, out_size);
    const std::string expected = Json::FastWriter().write(*snapshot);
    require(result == 0, "801 gives the snapshot's text");
    require(out_size >= 0 && static_cast<std::size_t>(out_size) == expected.size() &&
                std::memcmp(out.data(), expected.data(), expected.size()) == 0,
            "801 text is what the compact writer writes");
  }
  return 0;
}

}  // namespace qm412c_fuzz
