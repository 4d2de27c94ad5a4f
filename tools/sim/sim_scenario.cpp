/*
 * Reads a meter's JSON into a Scenario, then supplies from it the register image of a round and
 * the fault for a request. parse_meters takes a file holding one meter or a list and hands each to
 * parse_scenario, whose helpers reject unknown members and leave the defaults alone where a member
 * is absent. Errors carry the path of the offending member, built up on the way. After parsing,
 * image leaves the scenario unchanged, whereas take_fault counts the hits of each fault.
 */
#include "sim_scenario.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "json_file.h"
#include "meter_fields.h"

namespace sim {
namespace {

// The quantities by their field names, in register order (two registers each).
using meter_fields::kCircuitFields;
using meter_fields::kVoltageFields;
constexpr int kCtCount = 12;

// 20 quantities of two registers each, the distance from one circuit to the next.
constexpr std::uint16_t kCircuitRegisters = 40;
// Four voltages of two registers each fill 4160 to 4167, right up to the ratios.
constexpr std::uint16_t kVoltageRegister = 4160;
constexpr std::uint16_t kRatioRegister = 4168;

struct FaultName {
  const char* name;
  FaultKind kind;
};
// Serves both directions, name to kind in parse_faults and kind to name in fault_kind_name. A kind
// without a row here can't be named in a scenario.
constexpr FaultName kFaultNames[] = {
    {"drop", FaultKind::drop},
    {"bad_crc", FaultKind::bad_crc},
    {"exception", FaultKind::exception},
    {"short", FaultKind::short_frame},
    {"delay", FaultKind::delay},
    {"mismatch", FaultKind::mismatch},
    {"silent", FaultKind::silent},
    {"pause", FaultKind::pause},
    {"vanish", FaultKind::vanish},
    {"stale_transaction", FaultKind::stale_transaction},
    {"drop_connection", FaultKind::drop_connection},
};

// True means trouble, the reverse of the parse functions: a misspelt name is reported instead of
// silently leaving a default in place.
bool unknown_members(const Json::Value& object, const std::set<std::string>& known,
                     const std::string& where, std::string* error) {
  for (const std::string& key : object.getMemberNames()) {
    if (known.count(key) == 0) {
      *error = where + key + ": unknown member";
      return true;
    }
  }
  return false;
}

// A number, or a non-empty list of numbers (one per round); `integral` asks for whole
// numbers from 0 to 65535.
bool parse_value(const Json::Value& v, const std::string& where, bool integral, ValueSpec* out,
                 std::string* error) {
  // JsonCpp gives null for a missing member, so absent and null alike keep what *out already
  // holds.
  if (v.isNull()) return true;
  std::vector<double> values;
  auto take = [&](const Json::Value& n) {
    if (!n.isNumeric()) return false;
    const double d = n.asDouble();
    if (integral && (d < 0 || d > 65535 || std::floor(d) != d)) return false;
    values.push_back(d);
    return true;
  };
  bool ok = true;
  // An empty list falls to the else branch and fails there as not numeric. That keeps per_round
  // from becoming empty, which ValueSpec::at relies on.
  if (v.isArray() && !v.empty()) {
    for (const Json::Value& n : v) ok = ok && take(n);
  } else {
    ok = take(v);
  }
  if (!ok) {
    *error = where + (integral ? ": expected a whole number from 0 to 65535, or a list of them"
                               : ": expected a number, or a list of numbers");
    return false;
  }
  out->per_round = std::move(values);
  return true;
}

// fields and out run in parallel: the member named fields[i] fills out[i], and both must have at
// least count entries.
bool parse_block(const Json::Value& block, const std::string& where, const char* const* fields,
                 int count, ValueSpec* out, std::string* error) {
  if (block.isNull()) return true;
  if (!block.isObject()) {
    *error = where + ": expected an object";
    return false;
  }
  std::set<std::string> known(fields, fields + count);
  if (unknown_members(block, known, where + ".", error)) return false;
  for (int i = 0; i < count; ++i) {
    if (!parse_value(block[fields[i]], where + "." + fields[i], false, &out[i], error)) {
      return false;
    }
  }
  return true;
}

// Fills 13 slots in register order: out[0] is pt_ratio and out[1] to out[12] are the list. Entry 2
// of the list goes to out[3] and so to register 4171. An entry may itself be a list, one value per
// round, and a short list leaves the remaining slots as they were.
bool parse_ratio(const Json::Value& block, ValueSpec* out, std::string* error) {
  if (block.isNull()) return true;
  if (!block.isObject()) {
    *error = "ratio: expected an object";
    return false;
  }
  if (unknown_members(block, {"pt_ratio", "ct_rated_current"}, "ratio.", error)) return false;
  if (!parse_value(block["pt_ratio"], "ratio.pt_ratio", true, &out[0], error)) return false;
  const Json::Value& ct = block["ct_rated_current"];
  if (ct.isNull()) return true;
  if (!ct.isArray() || ct.size() > kCtCount) {
    *error = "ratio.ct_rated_current: expected a list of at most 12 values";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < ct.size(); ++i) {
    const std::string where = "ratio.ct_rated_current[" + std::to_string(i) + "]";
    if (!parse_value(ct[i], where, true, &out[1 + i], error)) return false;
  }
  return true;
}

// Leaves *out alone when the member is missing, so the initial values of Scenario and Fault serve
// as defaults.
bool get_int(const Json::Value& f, const char* name, const std::string& where, int lo, int hi,
             int* out, std::string* error) {
  const Json::Value& v = f[name];
  if (v.isNull()) return true;
  long long n = 0;
  if (!json_whole_number(v, lo, hi, &n)) {
    *error = where + "." + name + ": expected a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi);
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

// Keeps the order of the list, which matters later: take_fault uses the first entry that matches.
bool parse_faults(const Json::Value& list, std::vector<Fault>* out, std::string* error) {
  if (list.isNull()) return true;
  if (!list.isArray()) {
    *error = "faults: expected a list";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& f = list[i];
    const std::string where = "faults[" + std::to_string(i) + "]";
    if (!f.isObject()) {
      *error = where + ": expected an object";
      return false;
    }
    if (unknown_members(
            f, {"kind", "round", "until_round", "start", "function", "times", "code", "delay_ms"},
            where + ".", error)) {
      return false;
    }
    Fault fault;
    const Json::Value& kind = f["kind"];
    // A missing kind is null, not a string, and so matches no row; it gets the same message as an
    // unknown name.
    const auto* named = std::find_if(
        std::begin(kFaultNames), std::end(kFaultNames),
        [&](const FaultName& n) { return kind.isString() && kind.asString() == n.name; });
    if (named == std::end(kFaultNames)) {
      *error = where + ".kind: expected ";
      // Joins the names from the table with commas and a final "or", so the message follows the
      // table when kinds are added.
      for (const FaultName& n : kFaultNames) {
        if (&n != kFaultNames) *error += &n == std::end(kFaultNames) - 1 ? " or " : ", ";
        *error += std::string("\"") + n.name + "\"";
      }
      return false;
    }
    fault.kind = named->kind;
    // A silent meter answers nothing while it lasts, not just the first request.
    if (fault.kind == FaultKind::silent) fault.times = 0;
    // Evaluated from left to right: round must be read first because it is the lower bound of
    // until_round, so round 3 with until_round 2 is refused. An explicit times replaces the 0 set
    // above for a silent meter.
    if (!get_int(f, "round", where, 1, 1 << 30, &fault.round, error) ||
        !get_int(f, "until_round", where, fault.round, 1 << 30, &fault.until_round, error) ||
        !get_int(f, "start", where, 0, 65535, &fault.start, error) ||
        !get_int(f, "function", where, 1, 127, &fault.function, error) ||
        !get_int(f, "times", where, 0, 1 << 30, &fault.times, error) ||
        !get_int(f, "code", where, 1, 255, &fault.code, error) ||
        !get_int(f, "delay_ms", where, 0, 60000, &fault.delay_ms, error)) {
      return false;
    }
    // Without round the lower bound was 0, so a lone until_round gets through the range check and
    // is caught here.
    if (fault.until_round != 0 && fault.round == 0) {
      *error = where + ".until_round: needs \"round\", the first round";
      return false;
    }
    out->push_back(fault);
  }
  return true;
}

}  // namespace

// Rounds count from 1, and the last value holds from then on: with values 10, 20, 30, round 2
// gives 20 and round 7 gives 30. Round 0, before the first round, gives the first value. per_round
// must not be empty, or size() - 1 would wrap around.
double ValueSpec::at(int round) const {
  const std::size_t i = round < 1 ? 0 : static_cast<std::size_t>(round - 1);
  return per_round[std::min(i, per_round.size() - 1)];
}

// Index 0 of the result is kFirstRegister, and registers that no quantity covers are 0.
std::vector<std::uint16_t> Scenario::image(int round) const {
  std::vector<std::uint16_t> regs(kRegisterCount, 0);
  // Low word first, each register high byte first on the wire. Of libmodbus's setters it
  // is the "dcba" one that stores the low word in the first register in host order.
  auto put_float = [&](std::uint16_t reg, double v) {
    modbus_set_float_dcba(static_cast<float>(v), &regs[reg - kFirstRegister]);
  };
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 20; ++i) {
      // Circuit 1, quantity 3 lies 1 * 40 + 2 * 3 = 46 registers after the first.
      put_float(static_cast<std::uint16_t>(kFirstRegister + c * kCircuitRegisters + 2 * i),
                circuit[c][i].at(round));
    }
  }
  for (int i = 0; i < 4; ++i) {
    put_float(static_cast<std::uint16_t>(kVoltageRegister + 2 * i), voltage[i].at(round));
  }
  // One register each, unlike the floats above. parse_value let only whole numbers from 0 to 65535
  // through for these, so the cast loses nothing.
  for (int i = 0; i < 13; ++i) {
    regs[kRatioRegister - kFirstRegister + i] = static_cast<std::uint16_t>(ratio[i].at(round));
  }
  return regs;
}

// Finding a fault also uses up one of its hits, so this is to be called once per request. The
// pointer leads into faults and holds only as long as that vector is not changed.
const Fault* Scenario::take_fault(int round, int function, int start) {
  const bool write = function == 6 || function == 16;
  for (Fault& f : faults) {
    // times 0 means no limit. A fault that is used up is passed over, which gives a later entry in
    // the list its turn.
    if (f.times != 0 && f.hits >= f.times) continue;
    // Round 3 without until_round gives max(3, 0) = 3, that round alone; with until_round 5 it
    // covers rounds 3 to 5. Round 0 matches whatever the round.
    if (f.round != 0 && (round < f.round || round > std::max(f.round, f.until_round))) continue;
    if (f.start >= 0 && f.start != start) continue;
    if (f.function != 0 && f.function != function) continue;
    // Passed over before the hit is counted, so a read does not use up a fault that can only alter
    // a write's reply.
    if (f.kind == FaultKind::mismatch && !write) continue;
    ++f.hits;
    return &f;
  }
  return nullptr;
}

bool parse_scenario(const Json::Value& root, Scenario* out, std::string* error) {
  // Filled aside and handed over only at the end, so a failure leaves *out untouched.
  Scenario s;
  if (root.isNull()) {
    *out = s;
    return true;
  }
  if (!root.isObject()) {
    *error = "the scenario is not an object";
    return false;
  }
  if (unknown_members(root, {"slave", "circuits", "voltage", "ratio", "faults"}, "", error)) {
    return false;
  }
  // get_int puts "scenario." in front of the name; the part up to the dot is cut off again, since
  // this member is at the top level.
  if (!get_int(root, "slave", "scenario", 1, 247, &s.slave, error)) {
    *error = error->substr(error->find('.') + 1);
    return false;
  }
  const Json::Value& circuits = root["circuits"];
  if (!circuits.isNull() && (!circuits.isArray() || circuits.size() > 4)) {
    *error = "circuits: expected a list of at most 4 objects";
    return false;
  }
  // The position in the list chooses the circuit, and a null entry leaves its circuit at the
  // defaults: [null, {...}] sets only circuit 1. With no list at all the size is 0.
  for (Json::ArrayIndex c = 0; c < circuits.size(); ++c) {
    if (!parse_block(circuits[c], "circuits[" + std::to_string(c) + "]", kCircuitFields, 20,
                     s.circuit[c], error)) {
      return false;
    }
  }
  if (!parse_block(root["voltage"], "voltage", kVoltageFields, 4, s.voltage, error) ||
      !parse_ratio(root["ratio"], s.ratio, error) ||
      !parse_faults(root["faults"], &s.faults, error)) {
    return false;
  }
  *out = std::move(s);
  return true;
}

bool parse_meters(const Json::Value& root, std::vector<Scenario>* out, std::string* error) {
  // A root that is not an object goes this way too, so that parse_scenario words the error or, for
  // null, yields a default meter.
  if (!root.isObject() || !root.isMember("meters")) {
    Scenario one;
    if (!parse_scenario(root, &one, error)) return false;
    out->push_back(std::move(one));
    return true;
  }
  if (unknown_members(root, {"meters"}, "", error)) return false;
  const Json::Value& list = root["meters"];
  if (!list.isArray() || list.empty()) {
    *error = "meters: expected a non-empty list of meters";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    Scenario s;
    // Null is refused here although parse_scenario would accept it: in a list each meter must be
    // written out, if only as {}.
    if (!list[i].isObject() || !parse_scenario(list[i], &s, error)) {
      const std::string where = "meters[" + std::to_string(i) + "]";
      *error = list[i].isObject() ? where + "." + *error : where + ": expected an object";
      return false;
    }
    out->push_back(std::move(s));
  }
  return true;
}

// Returns a string literal from the table, so the caller has nothing to free.
const char* fault_kind_name(FaultKind kind) {
  for (const FaultName& n : kFaultNames) {
    if (n.kind == kind) return n.name;
  }
  return "?";
}

}  // namespace sim
