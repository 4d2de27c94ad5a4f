/*
 * Builds the fixed table that ties each measured signal's name to its circuit number and field
 * name, and an index that finds a name in it. Both are function-local statics, made at first use
 * and only read afterwards.
 */
#include "signal_labels.h"

#include <unordered_map>

#include "circuit_signals.h"
#include "meter_fields.h"

// The loop below indexes kCircuitFields up to kQuantitiesPerCircuit, so a shorter field table
// would be read past its end.
static_assert(meter_fields::kCircuitFieldCount == qm412c::kQuantitiesPerCircuit,
              "one field name per circuit quantity");

const std::vector<SignalLabels>& measured_signals() {
  static const auto signals = [] {
    std::vector<SignalLabels> s;
    for (std::size_t k = 0; k < qm412c::kCircuitCount; ++k) {
      for (std::size_t i = 0; i < qm412c::kQuantitiesPerCircuit; ++i) {
        s.push_back({qm412c::circuit_names()[k * qm412c::kQuantitiesPerCircuit + i],
                     std::to_string(k + 1), meter_fields::kCircuitFields[i]});
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      s.push_back({qm412c::kVoltageNames[i], "", meter_fields::kVoltageFields[i]});
    }
    s.push_back({qm412c::kPtName, "", meter_fields::kPtField});
    for (std::size_t i = 0; i < qm412c::kCtCount; ++i) {
      s.push_back({qm412c::ct_names()[i], std::to_string(i + 1), meter_fields::kCtField});
    }
    return s;
  }();
  return signals;
}

const SignalLabels* signal_labels(const std::string& signal) {
  // The index points into the static vector, so that vector must not grow once it is built.
  static const auto index = [] {
    std::unordered_map<std::string, const SignalLabels*> t;
    for (const SignalLabels& s : measured_signals()) t[s.signal] = &s;
    return t;
  }();
  const auto it = index.find(signal);
  return it == index.end() ? nullptr : it->second;
}
