/*
 * Forms the Chinese names under which signals are entered in the snapshot. Formats are filled in
 * with prefix and circuit text, and the finished circuit and CT names are kept in tables handed
 * out by reference.
 */
#include "circuit_signals.h"

#include <cstdio>
#include <cstring>

namespace qm412c {

// Entry i names the float at byte 4 * i of a circuit block: entry 8, total active power, is at
// byte 32. Reordering it would put values under wrong names.
const char* const kCircuitQuantityFormats[kQuantitiesPerCircuit] = {
    "%s第%s回路号",           "%s第%s回路A相电流",      "%s第%s回路B相电流",
    "%s第%s回路C相电流",      "%s第%s回路零序电流",     "%s第%s回路A相有功功率",
    "%s第%s回路B相有功功率",  "%s第%s回路C相有功功率",  "%s第%s回路总有功功率",
    "%s第%s回路A相无功功率",  "%s第%s回路B相无功功率",  "%s第%s回路C相无功功率",
    "%s第%s回路总无功功率",   "%s第%s回路总功率因数",   "%s第%s回路总有功电能",
    "%s第%s回路总无功电能",   "%s第%s回路正向有功电能", "%s第%s回路反向有功电能",
    "%s第%s回路正向无功电能", "%s第%s回路反向无功电能",
};

const char* const kVoltageNames[4] = {"A相电压", "B相电压", "C相电压", "频率"};
const char kPtName[] = "PT";
const char kUpdateTimeName[] = "更新时间";

// The quantity is not range-checked and must be below 20; (1, "", "2") gives "第2回路A相电流".
std::string format_circuit_name(std::size_t quantity, const char* prefix, const char* circuit) {
  char buffer[128];
  std::memset(buffer, 0, sizeof buffer);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer, sizeof buffer, kCircuitQuantityFormats[quantity], prefix, circuit);
#pragma GCC diagnostic pop
  return std::string(buffer);
}

const std::array<std::string, kCircuitCount * kQuantitiesPerCircuit>& circuit_names() {
  static const auto names = [] {
    std::array<std::string, kCircuitCount * kQuantitiesPerCircuit> n;
    for (std::size_t k = 0; k < kCircuitCount; ++k) {
      const std::string circuit = std::to_string(k + 1);
      for (std::size_t i = 0; i < kQuantitiesPerCircuit; ++i) {
        // Circuits follow one another in runs of 20: phase A current of circuit 2 is at 1 * 20 + 1
        // = 21.
        n[k * kQuantitiesPerCircuit + i] = format_circuit_name(i, "", circuit.c_str());
      }
    }
    return n;
  }();
  return names;
}

const std::array<std::string, kCtCount>& ct_names() {
  static const auto names = [] {
    std::array<std::string, kCtCount> n;
    for (std::size_t i = 0; i < kCtCount; ++i)
      n[i] = "第" + std::to_string(i + 1) + "回路CT额定电流";
    return n;
  }();
  return names;
}

}  // namespace qm412c
