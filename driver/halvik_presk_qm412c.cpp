#include "halvik_presk_qm412c.h"

#include <cstring>
#include <string>
#include <vector>

#include "control_codes.h"
#include "record_codec.h"

namespace {

// The six reads of a round: the step that takes each response, where its register data
// goes in the record, and how many bytes of it.
struct BlockRead {
  int step;
  std::size_t offset;
  std::size_t bytes;
};

constexpr BlockRead kRoundReads[] = {
    {11, qm412c::circuit_offset(0), qm412c::kCircuitBytes},
    {12, qm412c::circuit_offset(1), qm412c::kCircuitBytes},
    {13, qm412c::circuit_offset(2), qm412c::kCircuitBytes},
    {14, qm412c::circuit_offset(3), qm412c::kCircuitBytes},
    {15, qm412c::kVoltageOffset, sizeof(HALVIK_PRESK_QM412C_Voltage_t)},
    {16, qm412c::kRatioOffset, sizeof(HALVIK_PRESK_QM412C_Ratio_t)},
};
// The bytes the six reads of a round fill: circuits, voltages and ratios.
constexpr std::size_t kMeasurementsOffset = qm412c::kCircuitOffset;
constexpr std::size_t kMeasurementsBytes = qm412c::kUpdateTimeOffset - qm412c::kCircuitOffset;
constexpr int kFirstStep = 11;
// The error code of a refused short response: the driver's own, beside the host's frame
// check results.
constexpr int kShortResponseError = 100;
constexpr int kLastStep = 16;
constexpr int kWriteSingleStep = qm412c::kWriteSingle;
constexpr int kWriteMultipleStep = qm412c::kWriteMultiple;
constexpr unsigned kRoundStartFunction = 3;
constexpr unsigned kRoundStartRegister = 4000;

// Whether the step machine can ever complete a round polled with `reads`: six reads, the
// first the round start and no other, each answer at least as long as the block its step
// takes. False with the reason, naming the member.
bool plan_completes_round(const std::vector<ReadRequest>& reads, std::string* why) {
  constexpr std::size_t kReads = sizeof kRoundReads / sizeof kRoundReads[0];
  if (reads.size() != kReads) {
    *why = "modbus.reads: the device completes a round after exactly " + std::to_string(kReads) +
           " reads, not " + std::to_string(reads.size());
    return false;
  }
  for (std::size_t i = 0; i < kReads; ++i) {
    const std::string where = "modbus.reads[" + std::to_string(i) + "]";
    const bool starts =
        reads[i].function == kRoundStartFunction && reads[i].start == kRoundStartRegister;
    if (i == 0 && !starts) {
      *why = where + ": the device starts a round only on a function-3 read of register 4000";
      return false;
    }
    if (i > 0 && starts) {
      *why = where + ": a function-3 read of register 4000 starts the round over";
      return false;
    }
    const std::size_t need = (kRoundReads[i].bytes + 1) / 2;
    if (reads[i].count < need) {
      *why = where + ".count: the device takes " + std::to_string(need) +
             " registers from this read: at least " + std::to_string(need);
      return false;
    }
  }
  return true;
}

}  // namespace

HALVIK_PRESK_QM412C::HALVIK_PRESK_QM412C() : write_result_(-1), expected_reply_(-1) {
  device_type_ = "halvik_presk_qm412c";
  baud_rate_ = 9600;
  host_flag_ = 1;
}

HALVIK_PRESK_QM412C::~HALVIK_PRESK_QM412C() = default;

bool HALVIK_PRESK_QM412C::InitSetting(const Json::Value& settings) {
  qm412c::store_u32le(reinterpret_cast<unsigned char*>(&data_) + qm412c::kDataIdOffset, DataId());
  // A plan that can never complete a round is refused before anything is loaded; a
  // malformed "modbus" member is left for the base to name.
  ModbusSettings trial = modbus_settings();
  std::string ignored, why;
  const Json::Value& modbus =
      settings.isObject() ? settings["modbus"] : Json::Value::nullSingleton();
  if (parse_modbus_settings(modbus, &trial, &ignored) && !plan_completes_round(trial.reads, &why)) {
    refuse_settings(why);
    return false;
  }
  return UniDataDevice::InitSetting(settings);
}

bool HALVIK_PRESK_QM412C::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  step_ = kFirstStep;
  return true;
}

int HALVIK_PRESK_QM412C::process(unsigned char* frame, unsigned int length) {
  if (length != 8) return SPModbus::process(frame, length);
  if (frame == nullptr) return 1;
  // An 8-byte frame is a request as a monitor on the line sees it. Its CRC is checked
  // on a copy: the caller's frame stays as it came.
  unsigned char copy[8];
  std::memcpy(copy, frame, sizeof copy);
  modbus_ctx_->finish_message(copy, 6);
  if (copy[6] != frame[6] || copy[7] != frame[7]) return 1;
  err_count_ = 0;
  const unsigned start = (static_cast<unsigned>(frame[2]) << 8) | frame[3];
  if (frame[1] == kRoundStartFunction && start == kRoundStartRegister) step_ = kFirstStep;
  return 1;
}

int HALVIK_PRESK_QM412C::process_payload(SPModbus::tab_type, unsigned int length) {
  // A cache restore on another thread writes the record and completes a round of its own:
  // never during a block copy or this round's end.
  std::lock_guard<std::mutex> round(round_mutex_);
  const int step = step_;
  if (step >= kFirstStep && step <= kLastStep) {
    const BlockRead& read = kRoundReads[step - kFirstStep];
    // A short response would leave bytes of an older one in the block: refuse it whole,
    // through the host's error operation like every frame the host's parser refuses.
    if (2u * static_cast<std::size_t>(length) < read.bytes) {
      ++err_count_;
      const std::string reason = "short response in step " + std::to_string(step) + ": " +
                                 std::to_string(2u * length) + " of " + std::to_string(read.bytes) +
                                 " bytes";
      on_error(kShortResponseError, reason.c_str());
      return -1;
    }
    unsigned char* record = reinterpret_cast<unsigned char*>(&data_);
    std::memcpy(record + read.offset, payload_, read.bytes);
    std::memcpy(round_blocks_ + read.offset, payload_, read.bytes);
    if (step < kLastStep) {
      step_ = step + 1;
      return 1;
    }
    // A cache restored since this round started replaced blocks it had already copied:
    // the round publishes its own blocks, not a mixture.
    std::memcpy(record + kMeasurementsOffset, round_blocks_ + kMeasurementsOffset,
                kMeasurementsBytes);
    CompleteRound();
    return 0;
  }
  if (step == kWriteSingleStep || step == kWriteMultipleStep) {
    std::uint16_t word0, word1;
    std::memcpy(&word0, payload_, sizeof word0);
    std::memcpy(&word1, payload_ + 2, sizeof word1);
    const int expected = expected_reply_;
    const bool confirmed = step == kWriteSingleStep
                               ? static_cast<int>(word0) == expected
                               : word0 == 16 && static_cast<int>(word1) == expected;
    write_result_ = confirmed ? 1 : 3;
    Reset();
    return 0;
  }
  return 1;
}
