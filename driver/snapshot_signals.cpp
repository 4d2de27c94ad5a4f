/*
 * Builds, on the first call, one sorted table that ties each snapshot member's name to its value's
 * type and place in the record.
 */
#include "snapshot_signals.h"

#include <algorithm>

#include "circuit_signals.h"

namespace qm412c {

const std::array<SnapshotSignal, kSnapshotSignals>& snapshot_signals() {
  static const auto signals = [] {
    std::array<SnapshotSignal, kSnapshotSignals> s;
    std::size_t n = 0;
    for (std::size_t k = 0; k < kCircuitCount; ++k) {
      for (std::size_t i = 0; i < kQuantitiesPerCircuit; ++i) {
        s[n++] = {circuit_names()[k * kQuantitiesPerCircuit + i], SignalSource::f32,
                  circuit_offset(k) + 4 * i};
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      s[n++] = {kVoltageNames[i], SignalSource::f32, kVoltageOffset + 4 * i};
    }
    s[n++] = {kPtName, SignalSource::u16, kRatioOffset};
    for (std::size_t i = 0; i < kCtCount; ++i) {
      // The ratios follow kPtName's two bytes: index 2 lies at kRatioOffset + 6.
      s[n++] = {ct_names()[i], SignalSource::u16, kRatioOffset + 2 + 2 * i};
    }
    s[n++] = {kUpdateTimeName, SignalSource::time, kUpdateTimeOffset};
    // Byte order of the keys is also the order in which jsoncpp iterates an object, so both can be
    // walked in step.
    std::sort(s.begin(), s.end(),
              [](const SnapshotSignal& a, const SnapshotSignal& b) { return a.key < b.key; });
    return s;
  }();
  return signals;
}

}  // namespace qm412c
