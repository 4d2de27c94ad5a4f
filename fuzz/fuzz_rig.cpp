/*
 * Drives a metering device with Modbus frames and aborts when its state or its output breaks a
 * rule. The constructor ties the in-memory line and the checking sink to a controller, then gives
 * the device its clock and runs `Init`. After that `round` pushes frames built by the helpers
 * below into `process`, and `check` reads the device's state back. Callbacks and checks alike
 * report through `require`.
 */
#include "fuzz_rig.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modbus_crc.h"
#include "modbus_frame.h"
#include "record_codec.h"

namespace qm412c_fuzz {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

void CheckingSink::on_publish(std::uint32_t, int kind, const unsigned char* data, int length,
                              bool) {
  require(kind == 5156 && length == 373 && data != nullptr, "publication of a whole record");
}

void CheckingSink::on_history(std::uint32_t, const unsigned char* data, int length) {
  require(length == 373 && data != nullptr, "history of a whole record");
}

// The tick is added before the time is formed, so the first call gives 00:00:01 on 5 March 2024.
boost::posix_time::ptime TickingClock::local_now() const {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5)) +
         boost::posix_time::seconds(++ticks_);
}

// Starts from midnight UTC of the same date and shares `ticks_` without advancing it: after three
// calls of `local_now` it gives 1709596803.
std::time_t TickingClock::epoch_now() const {
  return 1709596800 + ticks_;
}

// `discard_` is declared before `old_`, so the buffer exists by the time std::cout is pointed at
// it.
QuietStdout::QuietStdout() : old_(std::cout.rdbuf(&discard_)) {}
QuietStdout::~QuietStdout() {
  std::cout.rdbuf(old_);
}

// The sink, line and clock are declared before the controller and device, so they are built first
// and outlive both users of their addresses.
FuzzRig::FuzzRig()
    : controller(std::make_shared<SMDController>(&sink, &line)),
      device(std::make_unique<HALVIK_PRESK_QM412C>()) {
  device->set_clock(&clock);
  device->Init(controller, kDataId, Json::Value());
}

FuzzRig::~FuzzRig() = default;

void FuzzRig::check() const {
  static const int kSteps[] = {0, 11, 12, 13, 14, 15, 16, 206, 210, 310, 320};
  bool known = false;
  for (int s : kSteps) known = known || device->step() == s;
  require(known, "step machine in a step of its own");
  const int outcome = device->write_result();
  require(outcome == -1 || outcome == 1 || outcome == 3, "write outcome -1, 1 or 3");
  // The record's first four bytes, read as a little-endian number, must still be the id given to
  // `Init`.
  const auto* rec = reinterpret_cast<const unsigned char*>(&device->record());
  require(qm412c::load_u32le(rec) == kDataId, "data id kept in the record");
}

// Sends one request, then 84 consecutive floats in five responses and a last response of 13
// registers. `round(1.0f)` therefore carries 1 to 84.
void FuzzRig::round(float base) {
  std::vector<std::vector<std::uint8_t>> frames{request_frame(3, 4000, 40)};
  auto floats = [&base](std::size_t n) {
    std::vector<std::uint16_t> regs;
    for (std::size_t i = 0; i < n; ++i) {
      const float f = base++;
      std::uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      // The low word goes first: 1.0f, bits 0x3F800000, becomes registers 0x0000 and 0x3F80.
      regs.push_back(static_cast<std::uint16_t>(bits & 0xFFFFu));
      regs.push_back(static_cast<std::uint16_t>(bits >> 16));
    }
    return regs;
  };
  for (int k = 0; k < 4; ++k) frames.push_back(response_frame(floats(20)));
  frames.push_back(response_frame(floats(4)));
  frames.push_back(response_frame(std::vector<std::uint16_t>(13, 100)));
  for (auto& f : frames) device->process(f.data(), static_cast<unsigned>(f.size()));
}

std::vector<std::uint8_t> request_frame(std::uint8_t function, std::uint16_t start,
                                        std::uint16_t count) {
  std::vector<std::uint8_t> f(8);
  f.resize(smd::build_read_request(f.data(), f.size(), 1, function, start, count));
  return f;
}

std::vector<std::uint8_t> response_frame(const std::vector<std::uint16_t>& registers) {
  std::vector<std::uint8_t> f(smd::kMaxAdu);
  f.resize(smd::build_read_response(f.data(), f.size(), 1, 3, registers.data(), registers.size()));
  return f;
}

std::vector<std::uint8_t> write_reply_frame(std::uint8_t function, std::uint16_t reg,
                                            std::uint16_t value) {
  std::vector<std::uint8_t> f{1,
                              function,
                              static_cast<std::uint8_t>(reg >> 8),
                              static_cast<std::uint8_t>(reg & 0xFFu),
                              static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value & 0xFFu)};
  // The CRC covers the six bytes so far and goes low byte first, unlike the register and value:
  // 4000 is sent as 0F A0.
  const std::uint16_t crc = smd::modbus_crc16(f.data(), f.size());
  f.push_back(static_cast<std::uint8_t>(crc & 0xFFu));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

}  // namespace qm412c_fuzz
