// The snapshot text that 801 hands out is kept between calls: it must still be exactly
// what the compact writer gives for the snapshot at that moment, whatever changed it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/writer.h>

#include "circuit_signals.h"
#include "snapshot_text_number.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The using-declaration makes the device's own json_data_ public, so the tests read and change the
// live snapshot itself, not a copy of it.
class SnapshotProbe : public HALVIK_PRESK_QM412C {
 public:
  using UniDataDevice::json_data_;
};

// Puts a SnapshotProbe in the place of the rig's device. The rig owns it; probe is a plain pointer
// for access to json_data_ and is valid as long as rig.device holds that object.
struct SnapshotTextTest : ::testing::Test {
  Rig rig;
  SnapshotProbe* probe = nullptr;
  // The base for the next round, not the last one: round() raises it by 0.5 after use, so
  // successive rounds carry different values, and halves are exact in a float.
  float next_base = 1.0f;

  SnapshotTextTest() {
    auto device = std::make_unique<SnapshotProbe>();
    // Taken before the unique_ptr is moved into the rig. The move hands over ownership but leaves
    // the object where it is, so the pointer stays good.
    probe = device.get();
    probe->set_clock(&rig.clock);
    probe->Init(rig.controller, 17, Json::Value());
    rig.device = std::move(device);
  }

  // One second passes before the frames go in, so the time text changes along with the measured
  // values.
  void round() {
    CaptureStdout quiet;
    rig.clock.advance(1);
    drive(*rig.device, round_frames(next_base, 100));
    next_base += 0.5f;
  }

  // Gives the byte count that the command reported, or -1 when it returned anything but 0, so
  // callers check a single number.
  int control(int code, void* out, int capacity) {
    CaptureStdout quiet;
    int size = 0;
    const int r = rig.device->DeviceIoControl(code, nullptr, 0, out, capacity, size);
    return r == 0 ? size : -1;
  }

  // The buffer is cut to the reported size, so the comparison covers exactly the exported bytes. A
  // failed export fails the expectation and yields an empty text.
  std::string export_text() {
    std::string out(65536, '\0');
    const int size = control(801, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(size, 0);
    out.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return out;
  }

  Json::Value* address() {
    Json::Value* p = nullptr;
    EXPECT_EQ(control(803, &p, sizeof p), static_cast<int>(sizeof p));
    return p;
  }

  // A new writer formats the whole snapshot at each call, so nothing kept from earlier calls can
  // enter the reference text. FastWriter ends its text with a newline.
  std::string written() { return Json::FastWriter().write(probe->json_data_); }
};

}  // namespace

TEST_F(SnapshotTextTest, EveryExportIsTheWritersTextOfTheSnapshotThen) {
  // The cases run in order on one device, each starting from what the one before left: the null
  // member must be added before it can be removed. Some changes are easy to miss: 0.0 and -0.0
  // compare equal but print differently, and the hand-set time with its trailing space is as long
  // as the "2024-3-5 7:4:11" it replaces.
  const struct {
    const char* what;
    std::function<void(SnapshotTextTest&)> change;
    bool text_changes;
  } cases[] = {
      {"nothing", [](SnapshotTextTest&) {}, false},
      {"a new round", [](SnapshotTextTest& t) { t.round(); }, true},
      {"a member set by hand",
       [](SnapshotTextTest& t) { t.probe->json_data_["A相电压"] = "by hand"; }, true},
      {"a zero", [](SnapshotTextTest& t) { t.probe->json_data_["A相电压"] = 0.0; }, true},
      {"the other zero", [](SnapshotTextTest& t) { t.probe->json_data_["A相电压"] = -0.0; }, true},
      {"the same number as an integer",
       [](SnapshotTextTest& t) { t.probe->json_data_["PT"] = 100; }, true},
      {"a null member added", [](SnapshotTextTest& t) { t.probe->json_data_["空"]; }, true},
      {"a member removed", [](SnapshotTextTest& t) { t.probe->json_data_.removeMember("空"); },
       true},
      {"a circuit cleared by hand",
       [](SnapshotTextTest& t) {
         // Indices 20 to 39 are the names of circuit 2, since each circuit takes twenty names in a
         // row.
         for (std::size_t q = 0; q < 20; ++q) {
           t.probe->json_data_[qm412c::circuit_names()[20 + q]] = 0.0;
         }
       },
       true},
      {"a nested member", [](SnapshotTextTest& t) { t.probe->json_data_["x"]["y"] = 1; }, true},
      {"inside the nested member", [](SnapshotTextTest& t) { t.probe->json_data_["x"]["y"] = 2; },
       true},
      {"nothing, with a nested member", [](SnapshotTextTest&) {}, false},
      {"through the exported address",
       [](SnapshotTextTest& t) { (*t.address())["第1回路号"] = 7.5; }, true},
      {"the time text through the address",
       [](SnapshotTextTest& t) { (*t.address())["更新时间"] = "2024-3-5 7:4:9 "; }, true},
      {"a time text the writer escapes",
       [](SnapshotTextTest& t) { (*t.address())["更新时间"] = "\"时\"\\\n"; }, true},
      {"a time text longer than any time",
       [](SnapshotTextTest& t) { (*t.address())["更新时间"] = std::string(300, '7'); }, true},
      {"a measured value retyped to a text",
       [](SnapshotTextTest& t) { (*t.address())["PT"] = "100"; }, true},
      {"a round after the address was out", [](SnapshotTextTest& t) { t.round(); }, true},
      {"nothing after the address was out", [](SnapshotTextTest&) {}, false},
      {"everything cleared through the address",
       [](SnapshotTextTest& t) { *t.address() = Json::Value(); }, true},
  };
  EXPECT_EQ(export_text(), "null\n") << "before any round";
  round();
  std::string before = export_text();
  ASSERT_EQ(before, written());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(*this);
    const std::string text = export_text();
    EXPECT_EQ(text, written());
    // Guards the table itself: a change that left the text as it was would let a stale text pass
    // the comparison above.
    EXPECT_EQ(text != before, c.text_changes);
    before = text;
  }
}

// The numbers whose text printing most often gets wrong, in the device's own snapshot and
// alone: each must come out exactly as the compact writer prints it.
TEST_F(SnapshotTextTest, HardNumbersComeOutAsTheCompactWriterPrintsThem) {
  // With 17 significant digits, the %g form turns from plain digits to an exponent between 1e16
  // and 1e17, and between 0.0001 and 0.00001; both sides of each switch are here.
  const double hard[] = {
      0.0,
      -0.0,
      1.0,
      -100.0,
      1e15,
      1e16,
      1e17,
      9007199254740993.0,    // 2^53 + 1: not a double, rounds to 2^53
      123456789012345678.0,  // more digits than the writer prints
      99999999999999999.0,   // rounds up to the next power of ten
      1e21,
      1e22,
      1.7976931348623157e308,  // the largest double
      static_cast<double>(std::numeric_limits<float>::max()),
      static_cast<double>(0.1f),
      static_cast<double>(230.1f),  // its 17th digit is a tie, rounded to even
      0.1,
      1.0 / 3.0,
      0.0001,
      0.00001,
      2.2250738585072014e-308,  // the smallest normal double
      5e-324,                   // the smallest subnormal
      1e-310,
      static_cast<double>(std::numeric_limits<float>::denorm_min()),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
  };
  round();
  // The keys of the numeric members are collected before any is overwritten. The time text is not
  // a number and drops out.
  std::vector<std::string> keys;
  for (auto it = probe->json_data_.begin(); it != probe->json_data_.end(); ++it) {
    if (it->isDouble()) keys.push_back(it.name());
  }
  // Each hard number needs a member of its own, or a later one would overwrite an earlier one
  // before the export.
  ASSERT_GE(keys.size(), sizeof hard / sizeof hard[0]);
  for (std::size_t i = 0; i < sizeof hard / sizeof hard[0]; ++i) {
    SCOPED_TRACE(i);
    char text[qm412c::snapshot_text_number::kMaxLength];
    const std::string alone = Json::FastWriter().write(Json::Value(hard[i]));
    // format returns the length it wrote, which bounds the string. The newline is added because
    // the writer ends even a lone value with one.
    EXPECT_EQ(std::string(text, qm412c::snapshot_text_number::format(hard[i], text)) + "\n", alone);
    probe->json_data_[keys[i]] = hard[i];
  }
  EXPECT_EQ(export_text(), written());
}

// A rebuild exchanges values in place; once the address is out, it assigns them as the
// plain assignment does, which also drops what the host attached to the member.
TEST_F(SnapshotTextTest, RebuildsAfterTheAddressWasOutAssignWholeValues) {
  // The first round creates the member, so the reference taken next is to one that the second
  // round has to update.
  round();
  Json::Value& voltage = (*address())["A相电压"];
  // jsoncpp accepts only comments that begin with a slash.
  voltage.setComment(std::string("// host note"), Json::commentBefore);
  voltage.setOffsetStart(3);
  voltage.setOffsetLimit(9);
  round();
  EXPECT_FALSE(voltage.hasComment(Json::commentBefore));
  EXPECT_EQ(voltage.getOffsetStart(), 0);
  EXPECT_EQ(voltage.getOffsetLimit(), 0);
  // round() has already moved next_base on: the second round ran with 1.5, next_base is now 2.0,
  // and A相电压 lies 80 above the base, so 2.0 - 0.5 + 80 = 81.5.
  EXPECT_EQ(voltage, Json::Value(static_cast<double>(next_base - 0.5f + 80.0f)));
  EXPECT_EQ(&voltage, &probe->json_data_["A相电压"]) << "the member stays where it was";
}
