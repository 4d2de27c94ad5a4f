#pragma once
// Every member that a snapshot build writes, with where its value lies in the record, in
// the key order in which the JSON object keeps its members; formed once.
#include <array>
#include <cstddef>
#include <string>

#include "halvik_presk_qm412c_data.h"

namespace qm412c {

enum class SignalSource {
  f32,   // a float32, widened to double
  u16,   // a uint16, through float32 to double
  time,  // the update time, as text
};

struct SnapshotSignal {
  std::string key;
  SignalSource source;
  std::size_t offset;  // in the record
};

constexpr std::size_t kSnapshotSignals =
    kCircuitCount * kQuantitiesPerCircuit + 4 + 1 + kCtCount + 1;

const std::array<SnapshotSignal, kSnapshotSignals>& snapshot_signals();

}  // namespace qm412c
