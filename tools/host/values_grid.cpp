/*
 * Builds a text table from one round's values, looked up by signal name, and aligns it by terminal
 * columns instead of bytes. The rows are collected first, because a column's width is known only
 * after its last cell; then each cell but the last of its row is padded. A name that has no value
 * shows as "-".
 */
#include "values_grid.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "circuit_signals.h"

namespace {

using Row = std::vector<std::string>;

// "第1回路A相电流" → "A相电流"; "第1回路号" → "回路号".
std::string quantity_label(const std::string& circuit1_name) {
  const std::string circuit = "第1";
  const std::string loop = "回路";
  std::string s =
      circuit1_name.rfind(circuit, 0) == 0 ? circuit1_name.substr(circuit.size()) : circuit1_name;
  // The prefix stays when only "号" would remain, which says nothing alone.
  if (s.rfind(loop, 0) == 0 && s.size() > loop.size() && s.substr(loop.size()) != "号") {
    s = s.substr(loop.size());
  }
  return s;
}

std::string pad(const std::string& s, std::size_t width) {
  const std::size_t w = display_width(s);
  return s + std::string(width > w ? width - w : 0, ' ');
}

}  // namespace

std::size_t display_width(const std::string& s) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    // A sequence cut off by the end of the text is not decoded, so nothing past the end is read;
    // its lead byte counts as one column.
    if (n > 1 && i + n <= s.size()) {
      // The mask keeps the lead byte's payload, and each further byte adds six bits: "回" is E5 9B
      // 9E, so 0x5, 0x15B, then 0x56DE, which is in a wide range and takes two columns.
      cp = c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
    i += n;
  }
  return width;
}

std::string format_values_grid(const RoundValues& values) {
  std::map<std::string, std::string> text;
  for (const SignalValue& v : values.values) text[v.name] = v.text;
  const auto value = [&text](const std::string& key) {
    const auto it = text.find(key);
    return it == text.end() ? std::string("-") : it->second;
  };
  std::vector<Row> rows;
  Row header = {""};
  for (std::size_t k = 1; k <= qm412c::kCircuitCount; ++k) {
    header.push_back("回路" + std::to_string(k));
  }
  rows.push_back(header);
  const auto& names = qm412c::circuit_names();
  for (std::size_t i = 0; i < qm412c::kQuantitiesPerCircuit; ++i) {
    Row r = {quantity_label(names[i])};
    for (std::size_t k = 0; k < qm412c::kCircuitCount; ++k) {
      // The names run circuit by circuit: with twenty quantities each, quantity 3 of the third
      // circuit (k = 2) is at 2 * 20 + 3 = 43.
      r.push_back(value(names[k * qm412c::kQuantitiesPerCircuit + i]));
    }
    rows.push_back(r);
  }
  for (const char* v : qm412c::kVoltageNames) rows.push_back({v, value(v)});
  rows.push_back({qm412c::kPtName, value(qm412c::kPtName)});
  const auto& ct = qm412c::ct_names();
  // With four circuits and twelve ratings the rows are labelled 1-4, 5-8 and 9-12.
  for (std::size_t first = 0; first < ct.size(); first += qm412c::kCircuitCount) {
    Row r = {"CT额定电流 " + std::to_string(first + 1) + "-" +
             std::to_string(first + qm412c::kCircuitCount)};
    for (std::size_t k = first; k < first + qm412c::kCircuitCount && k < ct.size(); ++k) {
      r.push_back(value(ct[k]));
    }
    rows.push_back(r);
  }

  // The stamp's label is no row, yet it is padded to the first column's width below, so that width
  // starts from it.
  std::vector<std::size_t> widths = {display_width(qm412c::kUpdateTimeName)};
  for (const Row& r : rows) {
    for (std::size_t c = 0; c < r.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], display_width(r[c]));
    }
  }
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += c + 1 < r.size() ? pad(r[c], widths[c]) + "  " : r[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // The device's stamp last, outside the columns it would widen.
  return out + pad(qm412c::kUpdateTimeName, widths[0]) + "  " + values.update_time;
}
