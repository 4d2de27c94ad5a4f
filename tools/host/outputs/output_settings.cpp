/*
 * Reads the "mqtt" and "metrics" members of the settings into structs, and the secrets they name
 * from files. Small helpers check one member each: an absent member keeps the struct's default,
 * and a wrong one stops the parse with an error naming its path. Rules that span several members
 * are checked once all of them have been read. The secrets are read by separate calls, which must
 * come after parsing because parsing resets the whole struct.
 */
#include "output_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Refuses a misspelt member by name, where it would otherwise be ignored and its default used
// without notice.
bool known_members(const Json::Value& object, const std::set<std::string>& known,
                   const std::string& where, std::string* error) {
  for (const std::string& key : object.getMemberNames()) {
    if (known.count(key) == 0) {
      *error = where + "." + key + ": unknown member";
      return false;
    }
  }
  return true;
}

bool text_member(const Json::Value& object, const char* key, const std::string& where,
                 std::string* out, std::string* error, bool allow_empty = false) {
  // Absence is not an error here, so a caller that requires the member must test for it itself, as
  // parse_mqtt_settings does for "url".
  if (!object.isMember(key)) return true;
  const Json::Value& v = object[key];
  if (!v.isString() || (!allow_empty && v.asString().empty())) {
    *error = where + "." + key + ": expected a non-empty text";
    return false;
  }
  *out = v.asString();
  return true;
}

// The bounds must fit in Int, because the cast at the end does not check again.
template <typename Int>
bool number_member(const Json::Value& object, const char* key, const std::string& where,
                   long long lo, long long hi, Int* out, std::string* error) {
  if (!object.isMember(key)) return true;
  const Json::Value& v = object[key];
  // The unsigned test comes before asLargestInt, which throws on a number above the signed 64-bit
  // range. A whole number written as 5.0 is accepted.
  if (!v.isIntegral() || (v.isUInt64() && !v.isInt64()) || v.asLargestInt() < lo ||
      v.asLargestInt() > hi) {
    *error = where + "." + key + ": expected a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi);
    return false;
  }
  *out = static_cast<Int>(v.asLargestInt());
  return true;
}

bool bool_member(const Json::Value& object, const char* key, const std::string& where, bool* out,
                 std::string* error) {
  if (!object.isMember(key)) return true;
  // Numbers such as 0 and 1 are not taken for false and true.
  if (!object[key].isBool()) {
    *error = where + "." + key + ": expected true or false";
    return false;
  }
  *out = object[key].asBool();
  return true;
}

// mqtt://host[:port] or mqtts://host[:port]; a host in brackets for IPv6.
bool parse_broker_url(const std::string& url, MqttSettings* out, std::string* error) {
  // Fills tls, port and host as it goes, so after a failure they may be partly set and must not be
  // used.
  const std::string where = "mqtt.url: ";
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    out->tls = false;
    // The scheme's usual port, kept unless the URL gives one.
    out->port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    out->tls = true;
    out->port = 8883;
  } else {
    *error = where + "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('@') != std::string::npos) {
    // A password in the URL would sit in the gateway file in the clear.
    *error = where + "no user or password in the URL: use \"username\" and \"password_file\"";
    return false;
  }
  if (rest.find('/') != std::string::npos || rest.find('?') != std::string::npos) {
    *error = where + "a broker URL has no path";
    return false;
  }
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = where + "unclosed '['";
      return false;
    }
    // In "[::1]:1884" the closing bracket is at index 4, so the host is the 3 characters "::1" and
    // the port text starts at index 6.
    out->host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        *error = where + "expected ':' after ']'";
        return false;
      }
      port_text = rest.substr(close + 2);
    }
  } else {
    // Splits at the first colon, which is why an IPv6 host needs brackets: "fe80::1" would give
    // host "fe80" and port text ":1", which is refused.
    const std::size_t colon = rest.find(':');
    out->host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (out->host.empty()) {
    *error = where + "no host";
    return false;
  }
  if (!port_text.empty() || rest.find(':') != std::string::npos) {
    long port = 0;
    for (char c : port_text) {
      // Testing the size before each further digit keeps port from overflowing on a long run of
      // digits. "700001" reaches 70000 after five digits and is stopped at the sixth.
      if (c < '0' || c > '9' || port > 65535) {
        port = -1;
        break;
      }
      port = port * 10 + (c - '0');
    }
    // Also catches what the loop lets through: "70000" ends the loop at 70000 and is refused here,
    // as is port 0.
    if (port_text.empty() || port < 1 || port > 65535) {
      *error = where + "the port must be a whole number from 1 to 65535";
      return false;
    }
    out->port = static_cast<int>(port);
  }
  return true;
}

bool parse_units(const Json::Value& table, MqttSettings* out, std::string* error) {
  const std::string where = "mqtt.discovery_units";
  if (!table.isObject()) {
    *error = where + ": expected an object of quantities";
    return false;
  }
  // The quantity names are free and are not checked against known signals; the members inside each
  // entry are checked.
  for (const std::string& quantity : table.getMemberNames()) {
    const Json::Value& entry = table[quantity];
    const std::string path = where + "." + quantity;
    if (!entry.isObject()) {
      *error = path + ": expected an object";
      return false;
    }
    DiscoveryUnit unit;
    if (!known_members(entry, {"unit_of_measurement", "device_class", "state_class"}, path,
                       error) ||
        !text_member(entry, "unit_of_measurement", path, &unit.unit_of_measurement, error) ||
        !text_member(entry, "device_class", path, &unit.device_class, error) ||
        !text_member(entry, "state_class", path, &unit.state_class, error)) {
      return false;
    }
    // Stored after its members pass. Members not given stay empty, and discovery_messages leaves
    // them out of the config.
    out->units[quantity] = unit;
  }
  return true;
}

}  // namespace

bool parse_mqtt_settings(const Json::Value& member, MqttSettings* out, std::string* error) {
  *out = MqttSettings();
  // No "mqtt" member is a valid setting: the struct keeps its defaults and the call succeeds.
  if (member.isNull()) return true;
  const std::string where = "mqtt";
  if (!member.isObject()) {
    *error = where + ": expected an object";
    return false;
  }
  if (!known_members(
          member,
          {"url", "ca_file", "client_id", "username", "password_file", "prefix", "qos",
           "queue_limit", "keepalive_s", "discovery", "discovery_prefix", "discovery_units"},
          where, error)) {
    return false;
  }
  // Tested apart, since text_member accepts a missing member.
  if (!member.isMember("url")) {
    *error = where + ".url: required";
    return false;
  }
  // Starts from the default, so the value written back after the chain is unchanged when the
  // member is absent.
  int queue_limit = static_cast<int>(out->queue_limit);
  // The chain stops at the first failure, so the error names the first wrong member. The URL must
  // be read before parse_broker_url, which takes it from the struct.
  if (!text_member(member, "url", where, &out->url, error) ||
      !parse_broker_url(out->url, out, error) ||
      !text_member(member, "ca_file", where, &out->ca_file, error) ||
      !text_member(member, "client_id", where, &out->client_id, error) ||
      !text_member(member, "username", where, &out->username, error) ||
      !text_member(member, "password_file", where, &out->password_file, error) ||
      !text_member(member, "prefix", where, &out->prefix, error) ||
      !number_member(member, "qos", where, 0, 2, &out->qos, error) ||
      !number_member(member, "queue_limit", where, 1, 1000000, &queue_limit, error) ||
      !number_member(member, "keepalive_s", where, 5, 3600, &out->keepalive_s, error) ||
      !bool_member(member, "discovery", where, &out->discovery, error) ||
      !text_member(member, "discovery_prefix", where, &out->discovery_prefix, error)) {
    return false;
  }
  out->queue_limit = static_cast<std::size_t>(queue_limit);
  // Wildcards and separators in a prefix would make topics that match more than a meter.
  for (const std::string* topic : {&out->prefix, &out->discovery_prefix}) {
    // An empty prefix in the settings was already refused by text_member, so front and back have a
    // character to look at.
    if (topic->find_first_of("+#") != std::string::npos || topic->front() == '/' ||
        topic->back() == '/') {
      *error = where + "." + (topic == &out->prefix ? "prefix" : "discovery_prefix") +
               ": no '+' or '#', no '/' at either end";
      return false;
    }
  }
  if (out->tls && out->ca_file.empty()) {
    *error = where + ".ca_file: required with mqtts://";
    return false;
  }
  if (!out->tls && !out->ca_file.empty()) {
    *error = where + ".ca_file: only with mqtts://";
    return false;
  }
  if (!out->password_file.empty() && out->username.empty()) {
    *error = where + ".password_file: needs \"username\"";
    return false;
  }
  if (member.isMember("discovery_units") && !parse_units(member["discovery_units"], out, error)) {
    return false;
  }
  // Set last, so a settings object that fails a check does not turn the output on.
  out->enabled = true;
  return true;
}

bool parse_metrics_settings(const Json::Value& member, MetricsSettings* out, std::string* error) {
  *out = MetricsSettings();
  // As for "mqtt", a missing member succeeds and leaves the defaults. Here no member is required,
  // so an empty object is enough to enable it.
  if (member.isNull()) return true;
  const std::string where = "metrics";
  if (!member.isObject()) {
    *error = where + ": expected an object";
    return false;
  }
  if (!known_members(member, {"address", "port", "write_token_file"}, where, error) ||
      !text_member(member, "address", where, &out->address, error) ||
      !text_member(member, "write_token_file", where, &out->write_token_file, error) ||
      !number_member(member, "port", where, 0, 65535, &out->port, error)) {
    return false;
  }
  out->enabled = true;
  return true;
}

namespace {

// A secret alone on the first line of the file at `path`, named `member` in messages.
bool read_secret_line(const std::string& member, const std::string& path, const char* what,
                      std::string* out, std::string* warning, std::string* error) {
  // Cleared first, so no earlier secret remains after a failure or when no file is named. An empty
  // path counts as success with an empty secret.
  out->clear();
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = member + ": " + path + ": " + std::strerror(errno);
    return false;
  }
  // Checked before opening: a directory holds no text, and opening a FIFO could block until
  // something writes to it.
  if (!S_ISREG(st.st_mode)) {
    *error = member + ": " + path + ": not a regular file";
    return false;
  }
  // A warning, not an error: mode 0640 sets it and reading goes on, 0600 does not. Nothing here
  // clears the warning, so the caller should pass in an empty one.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    *warning = member + ": " + path + " may be read by others than its owner (chmod 600)";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = member + ": " + path + ": cannot be read";
    return false;
  }
  // Reads the bytes unchanged, so spaces within or around the secret count as part of it.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Takes off one line end, "\n" or "\r\n": "abc\r\n" gives "abc". After "abc\n\n" a newline
  // remains, and the test below refuses the file.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text.find('\n') != std::string::npos) {
    *error = member + ": " + path + ": expected the " + what + " alone on one line";
    return false;
  }
  *out = std::move(text);
  return true;
}

}  // namespace

// Call after parse_mqtt_settings, which would wipe the password again. Without a password file it
// succeeds and leaves the password empty.
bool read_mqtt_password(MqttSettings* settings, std::string* warning, std::string* error) {
  return read_secret_line("mqtt.password_file", settings->password_file, "password",
                          &settings->password, warning, error);
}

// The same rules as for the password, and likewise after parse_metrics_settings; an empty token
// means that no file was named.
bool read_write_token(MetricsSettings* settings, std::string* warning, std::string* error) {
  return read_secret_line("metrics.write_token_file", settings->write_token_file, "token",
                          &settings->write_token, warning, error);
}
