#pragma once
// The compact text of a snapshot of the device's own shape, written without the JSON
// library's writer: the snapshot's members exactly as GenJsonData builds them (every name
// in order, a double for each measured signal, a plain text for the update time). Its text
// is byte for byte what Json::FastWriter writes; any other shape is left to that writer.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qm412c {

class OwnShapeText {
 public:
  // Writes the text of `snapshot` into `text` and records its values; false, with nothing
  // recorded and `text` of no use, when the snapshot is not of the device's own shape.
  bool write(const Json::Value& snapshot, std::string& text);
  // True when `snapshot` is the one last written: own shape, the same values bit for bit.
  bool same(const Json::Value& snapshot) const;
  // Nothing is recorded after this.
  void forget() { bits_.clear(); }

 private:
  std::vector<std::uint64_t> bits_;  // the doubles' bits in member order; empty: none
  std::string update_time_;          // the text member's value
};

}  // namespace qm412c
