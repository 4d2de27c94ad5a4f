/*
 * Reads the gateway's JSON file into a GatewayConfig and refuses it at the first fault, with a
 * message that begins with the path of the member at fault. load_gateway_file reads the file and
 * passes its directory to parse_gateway, which goes down through parse_line and parse_meter and
 * then checks across lines for duplicates. A settings file that several meters name is loaded once
 * and its tree shared between them. Later, device_settings merges a line and a meter into the
 * settings tree that a device takes.
 */
#include "gateway_file.h"

#include <map>
#include <utility>

#include "json_file.h"
#include "serial_port.h"
#include "settings_file.h"

namespace {

// Each settings file read once, by its path.
using SettingsFiles = std::map<std::string, std::shared_ptr<const Json::Value>>;

// The whole-number members of a line: name, range, where it goes.
struct LineNumber {
  const char* name;
  long long lo;
  long long hi;
  // A pointer to member lets one loop in parse_line fill every field of the table. The fields must
  // be int, so each upper bound has to fit one.
  int LineConfig::*field;
};
// A row here is enough for a member to be accepted, range-checked and stored, since is_line_number
// and parse_line both walk this table.
const LineNumber kLineNumbers[] = {
    {"baud", 1200, 115200, &LineConfig::baud},
    {"stop_bits", 1, 2, &LineConfig::stop_bits},
    {"turnaround_ms", 0, 60000, &LineConfig::turnaround_ms},
    {"response_timeout_ms", 1, 60000, &LineConfig::response_timeout_ms},
    {"retries", 0, 10, &LineConfig::retries},
    {"byte_timeout_ms", 1, 10000, &LineConfig::byte_timeout_ms},
    {"rs485_delay_before_ms", 0, 1000, &LineConfig::rs485_delay_before_ms},
    {"rs485_delay_after_ms", 0, 1000, &LineConfig::rs485_delay_after_ms},
    {"reopen_initial_ms", 1, 3600000, &LineConfig::reopen_initial_ms},
    {"reopen_max_ms", 1, 3600000, &LineConfig::reopen_max_ms},
    {"backoff_after", 0, 1000, &LineConfig::backoff_after},
    {"backoff_initial_ms", 1, 86400000, &LineConfig::backoff_initial_ms},
    {"backoff_max_ms", 1, 86400000, &LineConfig::backoff_max_ms},
    {"connect_timeout_ms", 1, 60000, &LineConfig::connect_timeout_ms},
};
// Names listed here are merely accepted; parse_line reads each of them with code of its own, so a
// new name needs both.
const char* const kLineOthers[] = {"name", "device", "parity", "exclusive", "rs485", "meters"};
const char* const kMeterMembers[] = {"data_id",  "slave",    "interval_ms",
                                     "settings", "scenario", "allow_writes"};

struct Parity {
  const char* name;
  // The letter kept in LineConfig::parity; device_settings goes from it back to the name.
  char code;
};
const Parity kParities[] = {{"none", 'N'}, {"even", 'E'}, {"odd", 'O'}};

// Refuses members that the object's tables do not name.
template <std::size_t N>
bool only_known(const Json::Value& object, const std::string& path, const char* const (&names)[N],
                bool (*also)(const std::string&), std::string* error) {
  // The first unknown name ends the check. `also` is an optional second test for names held in
  // another table, null when there is none.
  for (const std::string& key : object.getMemberNames()) {
    bool known = also != nullptr && also(key);
    for (const char* n : names) known = known || key == n;
    if (!known) {
      *error = path + "." + key + ": unknown member";
      return false;
    }
  }
  return true;
}

bool is_line_number(const std::string& key) {
  for (const LineNumber& n : kLineNumbers) {
    if (key == n.name) return true;
  }
  return false;
}

// The limits go into the message, so it follows the caller's range: "lines[0].stop_bits: expected
// a whole number from 1 to 2".
bool whole(const Json::Value& v, const std::string& path, long long lo, long long hi,
           long long* out, std::string* error) {
  if (json_whole_number(v, lo, hi, out)) return true;
  *error =
      path + ": expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  return false;
}

// An empty text is refused just like a value of another type, and `out` is then left as it was.
bool text(const Json::Value& v, const std::string& path, std::string* out, std::string* error) {
  if (v.isString() && !v.asString().empty()) {
    *out = v.asString();
    return true;
  }
  *error = path + ": expected a non-empty text";
  return false;
}

bool flag(const Json::Value& v, const std::string& path, bool* out, std::string* error) {
  if (v.isBool()) {
    *out = v.asBool();
    return true;
  }
  *error = path + ": expected true or false";
  return false;
}

// With base_dir "conf", "a.json" becomes "conf/a.json" while "/x/a.json" stays. An empty base_dir
// leaves the path to the process's working directory.
std::string relative_to(const std::string& base_dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
  return base_dir + "/" + path;
}

// On failure `out` may be partly filled; parse_line passes a local MeterConfig and drops it then.
bool parse_meter(const Json::Value& m, const std::string& path, const std::string& base_dir,
                 SettingsFiles* files, MeterConfig* out, std::string* error) {
  out->path = path;
  if (!m.isObject()) {
    *error = path + ": expected an object";
    return false;
  }
  if (!only_known(m, path, kMeterMembers, nullptr, error)) return false;
  long long n = 0;
  if (!m.isMember("data_id")) {
    *error = path + ".data_id: missing";
    return false;
  }
  // The id takes the full unsigned 32-bit range, up to 4294967295, which is why whole works in
  // long long.
  if (!whole(m["data_id"], path + ".data_id", 0, 0xFFFFFFFFLL, &n, error)) return false;
  out->data_id = static_cast<std::uint32_t>(n);
  if (m.isMember("slave")) {
    if (!whole(m["slave"], path + ".slave", 1, 247, &n, error)) return false;
    out->slave = static_cast<int>(n);
  }
  if (m.isMember("interval_ms")) {
    if (!whole(m["interval_ms"], path + ".interval_ms", 0, 3600000, &n, error)) return false;
    out->interval_ms = static_cast<int>(n);
  }
  // `m` is const, so looking up an absent member yields a null value and inserts nothing. Null
  // passes the checks below and leaves out->settings as it is.
  const Json::Value& s = m["settings"];
  if (s.isString()) {
    const std::string file = relative_to(base_dir, s.asString());
    // The lookup creates an empty entry on first use, and the reference then fills that same
    // entry. A second meter with the same resolved path finds it set and skips the read.
    std::shared_ptr<const Json::Value>& shared = (*files)[file];
    if (!shared) {
      auto read = std::make_shared<Json::Value>();
      std::string why;
      if (!load_settings_file(file, read.get(), &why)) {
        *error = path + ".settings: " + why;
        return false;
      }
      shared = std::move(read);
    }
    out->settings = shared;
  } else if (s.isObject()) {
    // The same check as a settings file's: only the device's and the host's members.
    const std::string inline_path = path + ".settings";
    static const char* const kSettingsMembers[] = {"appSetting", "thresholdSetting", "modbus",
                                                   "report"};
    if (!only_known(s, inline_path, kSettingsMembers, nullptr, error)) return false;
    // The meter gets its own copy, because the parsed root is gone once load_gateway_file returns.
    out->settings = std::make_shared<const Json::Value>(s);
  } else if (!s.isNull()) {
    *error = path + ".settings: expected a settings object or the path of a settings file";
    return false;
  }
  if (m.isMember("scenario")) {
    if (!text(m["scenario"], path + ".scenario", &out->scenario, error)) return false;
    out->scenario = relative_to(base_dir, out->scenario);
  }
  if (m.isMember("allow_writes") &&
      !flag(m["allow_writes"], path + ".allow_writes", &out->allow_writes, error)) {
    return false;
  }
  return true;
}

bool parse_line(const Json::Value& l, const std::string& path, std::size_t index,
                const std::string& base_dir, SettingsFiles* files, LineConfig* out,
                std::string* error) {
  out->path = path;
  // A name for lines that give none, counted from 1: index 0 becomes "line1". It takes part in the
  // duplicate check like a given name.
  out->name = "line" + std::to_string(index + 1);
  if (!l.isObject()) {
    *error = path + ": expected an object";
    return false;
  }
  if (!only_known(l, path, kLineOthers, is_line_number, error)) return false;
  for (const LineNumber& number : kLineNumbers) {
    // An absent member keeps the value LineConfig starts with.
    if (!l.isMember(number.name)) continue;
    long long n = 0;
    if (!whole(l[number.name], path + "." + number.name, number.lo, number.hi, &n, error))
      return false;
    out->*number.field = static_cast<int>(n);
  }
  // The table's range alone would let 14400 through, so the speed itself is checked too. This runs
  // for network lines as well.
  if (!SerialPort::baud_supported(out->baud)) {
    *error = path + ".baud: " + std::to_string(out->baud) +
             " is not a speed the line can take (1200, 2400, 4800, 9600, 19200, 38400, 57600, "
             "115200)";
    return false;
  }
  if (l.isMember("name") && !text(l["name"], path + ".name", &out->name, error)) return false;
  if (!l.isMember("device")) {
    *error = path + ".device: missing";
    return false;
  }
  if (!text(l["device"], path + ".device", &out->device, error)) return false;
  std::string why;
  // A network line's host has to resolve already here, so an unknown host refuses the whole file
  // before any line opens. A serial path is not looked up.
  if (!parse_line_address(out->device, &out->network, &why) ||
      (out->network.kind != LineKind::serial && !resolve_host(out->network, &why))) {
    *error = path + ".device: " + why;
    return false;
  }
  if (l.isMember("parity")) {
    const Json::Value& p = l["parity"];
    bool found = false;
    // A parity that is not a text matches no row and gets the same message as an unknown name.
    for (const Parity& k : kParities) {
      if (p.isString() && p.asString() == k.name) {
        out->parity = k.code;
        found = true;
      }
    }
    if (!found) {
      *error = path + ".parity: expected \"none\", \"even\" or \"odd\"";
      return false;
    }
  }
  if (l.isMember("exclusive") && !flag(l["exclusive"], path + ".exclusive", &out->exclusive, error))
    return false;
  if (l.isMember("rs485") && !flag(l["rs485"], path + ".rs485", &out->rs485, error)) return false;
  // This and the next check compare the values in effect, defaults included, so raising only the
  // initial delay above the maximum is refused too. Equal values pass.
  if (out->reopen_max_ms < out->reopen_initial_ms) {
    *error = path + ".reopen_max_ms: below reopen_initial_ms";
    return false;
  }
  if (out->backoff_max_ms < out->backoff_initial_ms) {
    *error = path + ".backoff_max_ms: below backoff_initial_ms";
    return false;
  }
  const Json::Value& meters = l["meters"];
  if (!meters.isArray() || meters.empty()) {
    *error = path + ".meters: expected a non-empty list of meters";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < meters.size(); ++i) {
    MeterConfig m;
    if (!parse_meter(meters[i], path + ".meters[" + std::to_string(i) + "]", base_dir, files, &m,
                     error))
      return false;
    out->meters.push_back(std::move(m));
  }
  return true;
}

// What may appear once only: a data id in the gateway, a slave on a line, a line's name
// and device.
bool cross_check(const GatewayConfig& g, std::string* error) {
  // The maps hold pointers into `g`, which stays unchanged for the whole check. `ids` spans all
  // lines, while `slaves` starts empty on each: slave 1 may appear on two lines, data id 1 may
  // not.
  std::map<std::uint32_t, const MeterConfig*> ids;
  std::map<std::string, const LineConfig*> names;
  std::map<std::string, const LineConfig*> devices;
  for (const LineConfig& line : g.lines) {
    // emplace leaves an existing entry alone, so the lookup in the message still finds the earlier
    // line. The other checks here rely on the same.
    if (!names.emplace(line.name, &line).second) {
      *error =
          line.path + ".name: \"" + line.name + "\" is also the name of " + names[line.name]->path;
      return false;
    }
    if (!devices.emplace(line.device, &line).second) {
      *error = line.path + ".device: " + line.device + " is also the device of " +
               devices[line.device]->path;
      return false;
    }
    std::map<int, const MeterConfig*> slaves;
    for (const MeterConfig& m : line.meters) {
      if (!ids.emplace(m.data_id, &m).second) {
        *error = m.path + ".data_id: " + std::to_string(m.data_id) + " is also the data id of " +
                 ids[m.data_id]->path;
        return false;
      }
      if (!slaves.emplace(m.slave, &m).second) {
        *error = m.path + ".slave: " + std::to_string(m.slave) + " is also the slave of " +
                 slaves[m.slave]->path + " on " + line.name;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::size_t GatewayConfig::meter_count() const {
  std::size_t n = 0;
  for (const LineConfig& l : lines) n += l.meters.size();
  return n;
}

bool parse_gateway(const Json::Value& root, const std::string& base_dir, GatewayConfig* out,
                   std::string* error) {
  // Everything is gathered in a local and moved out at the very end, so `out` is untouched when
  // any step fails.
  GatewayConfig g;
  if (!root.isObject()) {
    *error = "expected an object with \"lines\"";
    return false;
  }
  static const char* const kTop[] = {"lines", "history", "mqtt", "metrics"};
  if (!only_known(root, "", kTop, nullptr, error)) {
    error->erase(0, 1);  // no leading dot at the top
    return false;
  }
  const Json::Value& lines = root["lines"];
  if (!lines.isArray() || lines.empty()) {
    *error = "lines: expected a non-empty list of lines";
    return false;
  }
  // The cache lasts for this one parse; afterwards only the meters hold the trees, and each tree
  // goes with its last holder.
  SettingsFiles files;
  for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
    LineConfig line;
    if (!parse_line(lines[i], "lines[" + std::to_string(i) + "]", i, base_dir, &files, &line,
                    error))
      return false;
    g.lines.push_back(std::move(line));
  }
  // Runs once all lines are in place, since a duplicate may sit on any two of them.
  if (!cross_check(g, error)) return false;
  if (!parse_history_settings(root["history"], &g.history, error)) return false;
  if (!parse_mqtt_settings(root["mqtt"], &g.mqtt, error) ||
      !parse_metrics_settings(root["metrics"], &g.metrics, error)) {
    return false;
  }
  // Like the settings files, the broker's files are named relative to the gateway file.
  for (std::string* file : {&g.mqtt.ca_file, &g.mqtt.password_file}) {
    if (!file->empty()) *file = relative_to(base_dir, *file);
  }
  *out = std::move(g);
  return true;
}

bool load_gateway_file(const std::string& path, GatewayConfig* out, std::string* error) {
  Json::Value root;
  if (!read_json_file(path, &root, error)) return false;
  const std::size_t slash = path.find_last_of('/');
  // "conf/gw.json" gives "conf"; a bare "gw.json" gives an empty base.
  const std::string base_dir = slash == std::string::npos ? "" : path.substr(0, slash);
  // The file's name goes in front of the member's path: "gw.json: lines[0].device: missing".
  if (!parse_gateway(root, base_dir, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Works on a copy, because the meter's tree is const and may be shared. The line's and meter's
// values overwrite those of the same name under "modbus", which is how meters with one settings
// file still get their own slave and interval. Other members stay as they are.
Json::Value device_settings(const LineConfig& line, const MeterConfig& meter) {
  Json::Value s = meter.settings && meter.settings->isObject() ? *meter.settings
                                                               : Json::Value(Json::objectValue);
  // The reference points into `s` and creates the member when it is absent; the next line turns
  // anything but an object into an empty one in place.
  Json::Value& m = s["modbus"];
  if (!m.isObject()) m = Json::Value(Json::objectValue);
  for (const Parity& p : kParities) {
    if (p.code == line.parity) m["parity"] = p.name;
  }
  m["port"] = line.device;
  m["baud"] = line.baud;
  m["stop_bits"] = line.stop_bits;
  m["slave"] = meter.slave;
  m["interval_ms"] = meter.interval_ms;
  m["response_timeout_ms"] = line.response_timeout_ms;
  m["retries"] = line.retries;
  // The device knows the line's turnaround time as "pause_ms"; line_of_one in the gateway maps it
  // the other way.
  m["pause_ms"] = line.turnaround_ms;
  m["byte_timeout_ms"] = line.byte_timeout_ms;
  return s;
}
