#pragma once
// Where a snapshot signal comes from, in ASCII: its circuit (empty for the line voltages,
// the frequency and PT) and the record field's name. Labels for metrics and the stable
// parts of discovery ids, which cannot carry the signal names' Chinese text.
#include <string>
#include <vector>

struct SignalLabels {
  std::string signal;    // the snapshot's name
  std::string circuit;   // "1" to "4" for circuit quantities, "1" to "12" for CT ratings
  std::string quantity;  // "current_a", "voltage_a", "pt_ratio", "ct_rated_current", ...
};

// Null for a name that is no measured signal of the meter (the update time included).
const SignalLabels* signal_labels(const std::string& signal);

// Every measured signal, in record order.
const std::vector<SignalLabels>& measured_signals();
