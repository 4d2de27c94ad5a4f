/*
 * Turns the JSON settings of a Modbus line into a ModbusSettings, checking values against their
 * ranges. parse_modbus_settings works on a copy of the caller's settings, lets get_int and
 * parse_reads overwrite only the members that are present, and hands the copy back once everything
 * has passed. The first bad member ends the parse with its name in the error text.
 */
#include "modbus_settings.h"

#include <set>

#include "modbus_frame.h"
#include "serial_port.h"

namespace {

// Returns true and leaves *out alone when the member is absent or null, which is how the value
// already there serves as the default. Both bounds are inclusive. The error text starts with
// "modbus.", and parse_reads relies on that dot.
bool get_int(const Json::Value& v, const char* name, int lo, int hi, int* out, std::string* error) {
  const Json::Value& m = v[name];
  if (m.isNull()) return true;
  // isInt64, not isIntegral: a whole number past the signed 64-bit range would make
  // asLargestInt throw out of the settings hook.
  if (!m.isInt64() || m.asLargestInt() < lo || m.asLargestInt() > hi) {
    *error = std::string("modbus.") + name + ": expected a whole number from " +
             std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *out = static_cast<int>(m.asLargestInt());
  return true;
}

bool parse_reads(const Json::Value& reads, std::vector<ReadRequest>* out, std::string* error) {
  // A missing list keeps the plan already in *out, while an empty one is an error.
  if (reads.isNull()) return true;
  if (!reads.isArray() || reads.empty()) {
    *error = "modbus.reads: expected a non-empty array of {\"function\", \"start\", \"count\"}";
    return false;
  }
  // Entries gather in a local plan, so a bad entry late in the list leaves *out untouched.
  std::vector<ReadRequest> plan;
  for (Json::ArrayIndex i = 0; i < reads.size(); ++i) {
    const Json::Value& r = reads[i];
    const std::string where = "modbus.reads[" + std::to_string(i) + "]";
    if (!r.isObject()) {
      *error = where + ": expected an object";
      return false;
    }
    // Without this check a misspelt "function" would go unnoticed and the entry would be read with
    // function 3.
    for (const std::string& key : r.getMemberNames()) {
      if (key != "function" && key != "start" && key != "count") {
        *error = where + "." + key + ": unknown member";
        return false;
      }
    }
    ReadRequest req;
    // -1 lies outside the ranges of start and count, so it marks a member that was not given. The
    // function may be left out and is then 3.
    int function = 3, start = -1, count = -1;
    // Receives get_int's message, whose text after the first dot is then put behind the entry's
    // place: "modbus.count: ..." becomes "modbus.reads[2].count: ...".
    std::string sub;
    if (!get_int(r, "function", 3, 4, &function, &sub) ||
        !get_int(r, "start", 0, 65535, &start, &sub) ||
        !get_int(r, "count", 1, static_cast<int>(smd::kMaxReadRegisters), &count, &sub)) {
      *error = where + "." + sub.substr(sub.find('.') + 1);
      return false;
    }
    if (start < 0 || count < 0) {
      *error = where + (start < 0 ? ".start" : ".count") + ": missing";
      return false;
    }
    // The ranges checked above make these narrowing casts lossless.
    req.function = static_cast<std::uint8_t>(function);
    req.start = static_cast<std::uint16_t>(start);
    req.count = static_cast<std::uint16_t>(count);
    plan.push_back(req);
  }
  *out = std::move(plan);
  return true;
}

}  // namespace

bool parse_modbus_settings(const Json::Value& modbus, ModbusSettings* out, std::string* error) {
  if (modbus.isNull()) return true;
  if (!modbus.isObject()) {
    *error = "modbus: expected an object";
    return false;
  }
  static const std::set<std::string> kKnown = {"port",
                                               "baud",
                                               "parity",
                                               "stop_bits",
                                               "slave",
                                               "reads",
                                               "response_timeout_ms",
                                               "retries",
                                               "pause_ms",
                                               "interval_ms",
                                               "byte_timeout_ms"};
  for (const std::string& key : modbus.getMemberNames()) {
    if (kKnown.count(key) == 0) {
      *error = "modbus." + key + ": unknown member";
      return false;
    }
  }
  ModbusSettings s = *out;
  const Json::Value& port = modbus["port"];
  if (!port.isNull()) {
    if (!port.isString() || port.asString().empty()) {
      *error = "modbus.port: expected a device path";
      return false;
    }
    s.port = port.asString();
  }
  const Json::Value& parity = modbus["parity"];
  if (!parity.isNull()) {
    // A value that is not a string matches none of the names below and ends in the same error.
    const std::string p = parity.isString() ? parity.asString() : std::string();
    if (p == "none") {
      s.parity = 'N';
    } else if (p == "even") {
      s.parity = 'E';
    } else if (p == "odd") {
      s.parity = 'O';
    } else {
      *error = "modbus.parity: expected \"none\", \"even\" or \"odd\"";
      return false;
    }
  }
  // get_int writes an int, so the slave address passes through one and is narrowed at the end,
  // when it is known to lie within 1 to 247 or to be the value it started from.
  int slave = s.slave;
  // The chain stops at the first failure, so the error text is not overwritten by a later member.
  if (!get_int(modbus, "baud", 1200, 115200, &s.baud, error) ||
      !get_int(modbus, "stop_bits", 1, 2, &s.stop_bits, error) ||
      !get_int(modbus, "slave", 1, 247, &slave, error) ||
      !get_int(modbus, "response_timeout_ms", 1, 60000, &s.response_timeout_ms, error) ||
      !get_int(modbus, "byte_timeout_ms", 1, 10000, &s.byte_timeout_ms, error) ||
      !get_int(modbus, "retries", 0, 10, &s.retries, error) ||
      !get_int(modbus, "pause_ms", 0, 60000, &s.pause_ms, error) ||
      !get_int(modbus, "interval_ms", 0, 3600000, &s.interval_ms, error) ||
      !parse_reads(modbus["reads"], &s.reads, error)) {
    return false;
  }
  // A speed the serial line cannot be set to is a settings error, not a failure to open.
  if (!SerialPort::baud_supported(s.baud)) {
    *error = "modbus.baud: " + std::to_string(s.baud) +
             " is not a line speed (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)";
    return false;
  }
  s.slave = static_cast<std::uint8_t>(slave);
  *out = std::move(s);
  return true;
}
