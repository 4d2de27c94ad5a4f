#pragma once
// The compact text of the snapshot that command 801 hands out, written again only when the
// snapshot is not the one it was written from, member for member and bit for bit: so it is
// always what Json::FastWriter writes for the snapshot at that moment, whoever changed the
// snapshot in between (a rebuild, the mode-1 pass, a host holding its address). A snapshot
// of the device's own shape is written and recorded by OwnShapeText, any other by the
// JSON library's writer and the record below.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "snapshot_text_writer.h"

namespace qm412c {

class SnapshotText {
 public:
  const std::string& of(const Json::Value& snapshot);

 private:
  // What the writer puts out of one member: name, type and value, numbers bit for bit.
  struct Member {
    std::string name;
    Json::ValueType type = Json::nullValue;
    std::uint64_t bits = 0;
    std::string text;
  };

  bool matches(const Json::Value& snapshot) const;
  void remember(const Json::Value& snapshot);

  bool valid_ = false;  // text_ and one of the two records describe one snapshot
  OwnShapeText own_;
  // A snapshot of plain members (or null) is recorded; one holding arrays or objects is
  // not, and is written out anew every time.
  bool recorded_ = false;
  Json::ValueType type_ = Json::nullValue;
  std::vector<Member> members_;
  std::string text_;
};

}  // namespace qm412c
