/*
 * Turns one request into the bytes and timings that go back on the line. start must succeed before
 * the first answer, since it allocates the register map that answer reads and writes. answer first
 * advances the round if the request begins one, then asks the scenario for a fault, has the
 * renderer build the regular reply and lastly alters that reply as the fault demands.
 */
#include "sim_meter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim {

SimMeter::SimMeter(Scenario scenario, bool verbose)
    : scenario_(std::move(scenario)), verbose_(verbose) {}

SimMeter::SimMeter(SimMeter&& other) noexcept
    : scenario_(std::move(other.scenario_)),
      verbose_(other.verbose_),
      map_(std::exchange(other.map_, nullptr)),
      round_(other.round_) {}

SimMeter::~SimMeter() {
  if (map_ != nullptr) modbus_mapping_free(map_);
}

bool SimMeter::start(std::string* error) {
  // No coils or discrete inputs; holding and input registers cover the same range, so functions 3
  // and 4 read the same measurements.
  map_ = modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister, kRegisterCount,
                                          kFirstRegister, kRegisterCount);
  if (map_ == nullptr) {
    *error = std::string("register map: ") + modbus_strerror(errno);
    return false;
  }
  refresh(1);
  return true;
}

void SimMeter::refresh(int round) {
  // Only the measured registers: what writes left above them stays.
  const std::vector<std::uint16_t> regs = scenario_.image(round);
  std::memcpy(map_->tab_registers, regs.data(), kServedRegisters * sizeof regs[0]);
  std::memcpy(map_->tab_input_registers, regs.data(), kServedRegisters * sizeof regs[0]);
}

Answer SimMeter::answer(const std::uint8_t* request, int length, ReplyRenderer& render) {
  Answer a;
  const int function = request[1];
  const int start = length >= 4 ? (request[2] << 8) | request[3] : -1;
  const bool read = function == 3 || function == 4;
  if (request[0] == 0) {  // a broadcast write: stored, never answered, never disturbed
    render.reply(request, length, map_);
    return a;
  }
  // Counted before the fault is chosen, so a fault for round 2 can hit the very read that opens
  // round 2. A repeated read of this register opens another round.
  if (read && start == kRoundStartRegister) {
    ++round_;
    refresh(round_);
    if (verbose_) std::fprintf(stderr, "qm412c-sim: slave %d round %d\n", slave(), round_);
  }
  const Fault* fault = scenario_.take_fault(round_, function, start);
  if (fault != nullptr && verbose_) {
    std::fprintf(stderr, "qm412c-sim: slave %d: %s on function %d at %d, round %d\n", slave(),
                 fault_kind_name(fault->kind), function, start, round_);
  }
  // A silent meter, or one whose line is gone, never hears the request: a write is not kept.
  if (fault != nullptr && fault->kind == FaultKind::vanish) a.vanish_ms = fault->delay_ms;
  if (fault != nullptr && fault->kind == FaultKind::drop_connection) a.drop_connection = true;
  if (fault != nullptr && (fault->kind == FaultKind::silent || fault->kind == FaultKind::vanish ||
                           fault->kind == FaultKind::drop_connection)) {
    return a;
  }
  if (fault != nullptr && fault->kind == FaultKind::exception) {
    a.reply = render.exception(request, static_cast<unsigned>(fault->code));
  } else {
    a.reply = render.reply(request, length, map_);
  }
  if (fault == nullptr) return a;
  switch (fault->kind) {
    case FaultKind::drop:
      // The request was carried out above, so a write is kept although the host gets no reply,
      // unlike with a silent meter.
      a.reply.clear();
      break;
    case FaultKind::bad_crc:
      if (!a.reply.empty()) a.reply.back() ^= 0xFF;
      break;
    case FaultKind::short_frame:
      a.reply.resize(a.reply.size() / 2);
      break;
    case FaultKind::delay:
      a.delay_ms = fault->delay_ms;
      break;
    case FaultKind::pause:
      // A reply of 45 bytes stops after 22, and the other 23 follow after the pause.
      a.pause_after = a.reply.size() / 2;
      a.pause_ms = fault->delay_ms;
      break;
    case FaultKind::mismatch:
      // A write reply that confirms another value (function 6) or count (function 16):
      // altered, then framed again with a good CRC.
      if (a.reply.size() == 8 && (a.reply[1] == 6 || a.reply[1] == 16)) {
        // Byte 5 is the low byte of the value or count: 5 is confirmed as 6, and 0xFF wraps to 0.
        a.reply[5] = static_cast<std::uint8_t>(a.reply[5] + 1);
        a.reply.resize(6);
        a.reply = render.reframe(std::move(a.reply));
      }
      break;
    case FaultKind::stale_transaction:
      a.stale_first = true;
      break;
    case FaultKind::exception:
    case FaultKind::silent:
    case FaultKind::vanish:
    case FaultKind::drop_connection:
      break;
  }
  return a;
}

}  // namespace sim
