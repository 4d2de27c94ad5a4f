#pragma once
// The measured operations of the plug-in's device, shared by the timing benchmarks and the
// instruction-count driver: one device on a host that does nothing with what it is handed,
// a clock that moves one second a round, and the frames of a whole polling round.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "device_clock.h"
#include "halvik_presk_qm412c.h"
#include "host_sink.h"
#include "smd_controller.h"

namespace qm412c_bench {

// Every round completes one second after the one before, so that each is a new round.
class SteppingClock : public DeviceClock {
 public:
  boost::posix_time::ptime local_now() const override { return local_; }
  std::time_t epoch_now() const override { return epoch_; }
  void advance();

 private:
  boost::posix_time::ptime local_{boost::gregorian::date(2024, 3, 5),
                                  boost::posix_time::time_duration(7, 4, 9)};
  std::time_t epoch_ = 1709622249;
};

// Sends standard output to /dev/null while alive: the device's diagnostic lines are still
// formatted, written and flushed, as on the gateway, but do not drown the report.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  std::filebuf null_;
  std::streambuf* old_;
};

// One device in rule mode 1 (a rule file of an "AI" entry for every snapshot signal), 3 or
// 5 (all four limits on every snapshot signal).
class Rig {
 public:
  explicit Rig(int mode);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The round-start request and the six responses through `process`, one second later;
  // every round of a cycle of kValueSets brings other values, as a live meter does.
  void round();
  // One response frame (circuit 1) through `process`, the step machine first set to take it
  // (RefreshStatus: a few stores).
  void circuit_frame();
  void gen_json() { device_->GenJsonData(); }
  int control(int code);
  bool load_from_cache();

  HALVIK_PRESK_QM412C& device() { return *device_; }
  // Deletes the device, as the host does; the rig is of no further use.
  void drop_device() { device_.reset(); }

 private:
  HostSink sink_;  // the default: on_batch answers !batch.empty(), the rest does nothing
  SteppingClock clock_;
  std::shared_ptr<SMDController> controller_;
  std::unique_ptr<HALVIK_PRESK_QM412C> device_;
  static constexpr std::size_t kValueSets = 64;
  using Frame = std::vector<unsigned char>;
  std::vector<std::vector<Frame>> rounds_;  // kValueSets rounds of seven frames
  std::size_t next_round_ = 0;
  std::vector<unsigned char> cache_;
  std::vector<unsigned char> out_;
};

// One measured operation: `setup` runs once on a new rig, `prepare` before every
// operation; neither is measured, and either may be null.
struct Case {
  const char* name;
  const char* what;
  int mode;
  void (*setup)(Rig&);
  void (*prepare)(Rig&);
  void (*op)(Rig&);
};

extern const Case kCases[];
extern const std::size_t kCaseCount;
const Case* find_case(const std::string& name);

}  // namespace qm412c_bench
