/*
 * Gives fixed lookup tables with no logic: a name is found by its array position, so the order of
 * the strings matters as much as their spelling. The constants have internal linkage, so several
 * source files can include them without clashing at link time.
 */
#pragma once
// The ASCII names of the record's quantities, as the simulator's scenarios and the
// metrics' labels spell them, in record order.
#include <cstddef>

namespace meter_fields {

// Adding a twenty-first name without raising this count fails to compile, but removing one without
// lowering it compiles and leaves a null pointer in the last place.
constexpr std::size_t kCircuitFieldCount = 20;
// The circuit number is at index 0 and the measurements start at 1: active_power_total, for
// example, is at 8.
constexpr const char* kCircuitFields[kCircuitFieldCount] = {"circuit_number",
                                                            "current_a",
                                                            "current_b",
                                                            "current_c",
                                                            "current_zero_seq",
                                                            "active_power_a",
                                                            "active_power_b",
                                                            "active_power_c",
                                                            "active_power_total",
                                                            "reactive_power_a",
                                                            "reactive_power_b",
                                                            "reactive_power_c",
                                                            "reactive_power_total",
                                                            "power_factor_total",
                                                            "active_energy_total",
                                                            "reactive_energy_total",
                                                            "active_energy_forward",
                                                            "active_energy_reverse",
                                                            "reactive_energy_forward",
                                                            "reactive_energy_reverse"};
// Frequency sits at index 3, so a loop over the phases stops before it.
constexpr const char* kVoltageFields[4] = {"voltage_a", "voltage_b", "voltage_c", "frequency"};
constexpr const char kPtField[] = "pt_ratio";
constexpr const char kCtField[] = "ct_rated_current";

}  // namespace meter_fields
