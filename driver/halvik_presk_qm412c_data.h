/*
 * Lays out the meter record and derives the byte offsets at which the driver copies responses in
 * and decodes fields. The circuit, voltage and ratio structs each match the register data of one
 * read, so a response is copied into its block whole. The assertions compare the layout with
 * literal numbers, so a moved or resized field stops the build instead of shifting stored data.
 */
#pragma once
// The meter data record: a stored format (published, kept as history, restored from a
// cache), so its layout is fixed byte for byte. Packed, little-endian, 373 bytes.
// Read and write its multi-byte fields with record_codec.h, never through a pointer to a
// packed field: the gateway's 32-bit ARM faults on some unaligned accesses.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Twenty float32 quantities of one metering circuit.
struct HALVIK_PRESK_QM412C_Circuit_t {
  // A float like the other nineteen, which lets the snapshot code decode the whole block in one
  // loop with a stride of 4.
  float circuit_number;
  float current_a;
  float current_b;
  float current_c;
  float current_zero_seq;
  float active_power_a;
  float active_power_b;
  float active_power_c;
  float active_power_total;
  float reactive_power_a;
  float reactive_power_b;
  float reactive_power_c;
  float reactive_power_total;
  float power_factor_total;
  float active_energy_total;
  float reactive_energy_total;
  float active_energy_forward;
  float active_energy_reverse;
  float reactive_energy_forward;
  float reactive_energy_reverse;
};

// Filled by step 15 in one copy; 16 bytes require a read of at least 8 registers.
struct HALVIK_PRESK_QM412C_Voltage_t {
  float voltage_a;
  float voltage_b;
  float voltage_c;
  float frequency;
};

// Filled by step 16, which ends the round; 26 bytes are 13 registers, one for the PT ratio and
// twelve for the CT ratings.
struct HALVIK_PRESK_QM412C_Ratio_t {
  std::uint16_t pt_ratio;
  std::uint16_t ct_rated_current[12];
};

// Not part of any polled block. The snapshot text takes the year from bytes 0 and 1 and the other
// fields from bytes 2 to 6, so their order matters.
struct HALVIK_PRESK_QM412C_Time_t {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};

struct HALVIK_PRESK_QM412C_Data_t {
  // InitSetting stores DataId() here before it examines the settings, so it is set even when they
  // are refused.
  std::uint32_t data_id;
  // Index k holds circuit k + 1, filled by step 11 + k.
  HALVIK_PRESK_QM412C_Circuit_t circuit[4];
  HALVIK_PRESK_QM412C_Voltage_t voltage;
  HALVIK_PRESK_QM412C_Ratio_t ratio;
  HALVIK_PRESK_QM412C_Time_t update_time;
};

#pragma pack(pop)

namespace qm412c {

constexpr std::size_t kCircuitCount = 4;
constexpr std::size_t kQuantitiesPerCircuit = 20;
// Twenty floats of 4 bytes. It is both the copy length and the stride between circuits, and an
// assertion below ties it to the struct.
constexpr std::size_t kCircuitBytes = 80;
constexpr std::size_t kCtCount = 12;

constexpr std::size_t kDataIdOffset = offsetof(HALVIK_PRESK_QM412C_Data_t, data_id);
constexpr std::size_t kCircuitOffset = offsetof(HALVIK_PRESK_QM412C_Data_t, circuit);
constexpr std::size_t kVoltageOffset = offsetof(HALVIK_PRESK_QM412C_Data_t, voltage);
constexpr std::size_t kRatioOffset = offsetof(HALVIK_PRESK_QM412C_Data_t, ratio);
// Also the end of the measurements: 366 - 4 = 362 bytes are copied when a round ends, which leaves
// data_id and the time untouched.
constexpr std::size_t kUpdateTimeOffset = offsetof(HALVIK_PRESK_QM412C_Data_t, update_time);

// k counts from 0 and is not checked: circuit_offset(2) is 4 + 160 = 164, while 4 would already
// give 324, the voltage block.
constexpr std::size_t circuit_offset(std::size_t k) {
  return kCircuitOffset + kCircuitBytes * k;
}

}  // namespace qm412c

static_assert(sizeof(HALVIK_PRESK_QM412C_Circuit_t) == 80, "circuit block");
static_assert(sizeof(HALVIK_PRESK_QM412C_Voltage_t) == 16, "voltage block");
static_assert(sizeof(HALVIK_PRESK_QM412C_Ratio_t) == 26, "ratio block");
static_assert(sizeof(HALVIK_PRESK_QM412C_Time_t) == 7, "update time");
// 4 + 4 * 80 + 16 + 26 + 7 = 373. With natural alignment the time struct would grow to 8 bytes and
// the record to 376.
static_assert(sizeof(HALVIK_PRESK_QM412C_Data_t) == 373, "the record is 373 packed bytes");

static_assert(qm412c::kDataIdOffset == 0, "data_id");
static_assert(qm412c::circuit_offset(0) == 4 && qm412c::circuit_offset(1) == 84 &&
                  qm412c::circuit_offset(2) == 164 && qm412c::circuit_offset(3) == 244,
              "circuit blocks");
static_assert(qm412c::kVoltageOffset == 324, "voltage");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, voltage.voltage_b) == 328, "voltage_b");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, voltage.voltage_c) == 332, "voltage_c");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, voltage.frequency) == 336, "frequency");
static_assert(qm412c::kRatioOffset == 340, "pt_ratio");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, ratio.ct_rated_current) == 342, "ct ratings");
static_assert(qm412c::kUpdateTimeOffset == 366, "update_time");
// The size checks cannot see equal-sized fields trading places: swapping month and day keeps 373
// bytes but fails here.
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, update_time.month) == 368, "month");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, update_time.day) == 369, "day");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, update_time.hour) == 370, "hour");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, update_time.minute) == 371, "minute");
static_assert(offsetof(HALVIK_PRESK_QM412C_Data_t, update_time.second) == 372, "second");
// Every quantity i of a circuit lies at 4 * i within its block, in this order.
namespace qm412c {
namespace layout_check {
using C = HALVIK_PRESK_QM412C_Circuit_t;
// Listed in the expected order, so active_energy_total, entry 14, must lie at byte 56.
// kCircuitQuantityFormats relies on the same order, but nothing here compares the two.
constexpr std::size_t kQuantityOffsets[] = {
    offsetof(C, circuit_number),
    offsetof(C, current_a),
    offsetof(C, current_b),
    offsetof(C, current_c),
    offsetof(C, current_zero_seq),
    offsetof(C, active_power_a),
    offsetof(C, active_power_b),
    offsetof(C, active_power_c),
    offsetof(C, active_power_total),
    offsetof(C, reactive_power_a),
    offsetof(C, reactive_power_b),
    offsetof(C, reactive_power_c),
    offsetof(C, reactive_power_total),
    offsetof(C, power_factor_total),
    offsetof(C, active_energy_total),
    offsetof(C, reactive_energy_total),
    offsetof(C, active_energy_forward),
    offsetof(C, active_energy_reverse),
    offsetof(C, reactive_energy_forward),
    offsetof(C, reactive_energy_reverse),
};
constexpr bool quantities_in_order() {
  for (std::size_t i = 0; i < sizeof kQuantityOffsets / sizeof kQuantityOffsets[0]; ++i) {
    if (kQuantityOffsets[i] != 4 * i) return false;
  }
  // The loop alone would accept a list that lacks its last entries, so the count must match too.
  return sizeof kQuantityOffsets / sizeof kQuantityOffsets[0] == kQuantitiesPerCircuit;
}
}  // namespace layout_check
}  // namespace qm412c
static_assert(qm412c::layout_check::quantities_in_order(), "circuit quantities");
// The array length is a literal 12 in the struct; this keeps it equal to kCtCount, which sizes the
// list of CT names.
static_assert(sizeof(HALVIK_PRESK_QM412C_Ratio_t::ct_rated_current) == 2 * qm412c::kCtCount,
              "twelve CT ratings");
