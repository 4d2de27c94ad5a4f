#pragma once
// The names of the snapshot's signals, formed once.
#include <array>
#include <cstddef>
#include <string>

#include "halvik_presk_qm412c_data.h"

namespace qm412c {

// Name formats of the twenty quantities of a circuit: a name prefix, then the circuit
// number, both as text.
extern const char* const kCircuitQuantityFormats[kQuantitiesPerCircuit];
// "A相电压", "B相电压", "C相电压", "频率", in record order.
extern const char* const kVoltageNames[4];
extern const char kPtName[];
extern const char kUpdateTimeName[];

// Formats a circuit name as the driver does: bounded by a 128-byte buffer (127 bytes of
// text at most).
std::string format_circuit_name(std::size_t quantity, const char* prefix, const char* circuit);

// Names with an empty prefix for circuits "1" to "4", and the CT names
// "第1回路CT额定电流" to "第12回路CT额定电流"; built on first use.
const std::array<std::string, kCircuitCount * kQuantitiesPerCircuit>& circuit_names();
const std::array<std::string, kCtCount>& ct_names();

}  // namespace qm412c
