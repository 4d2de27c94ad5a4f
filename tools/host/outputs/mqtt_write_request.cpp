/*
 * Turns an MQTT payload into a write command, or into a reason for refusing it. The checks run
 * from cheap to detailed: size, JSON syntax, the object's members, then the numbers. The id is
 * taken as early as possible so that later refusals can carry it. The command's values are filled
 * last and emptied again on failure.
 */
#include "mqtt_write_request.h"

#include <json/reader.h>

#include <cctype>
#include <memory>

namespace {

constexpr unsigned kMaxValues = 123;  // what one function-16 request carries
// A valid request needs two levels, the object and its list of values.
constexpr int kMaxDepth = 16;

// The reader's first complaint on one line: "* Line 1, Column 5\n  Missing ','..." becomes
// "Missing ','... (line 1, column 5)".
std::string first_parse_error(const std::string& formatted) {
  const std::size_t end_of_place = formatted.find('\n');
  std::string place = formatted.substr(0, end_of_place);
  if (place.rfind("* ", 0) == 0) place = place.substr(2);
  // With no second line there is no message to move to the front, so the place text is returned
  // alone.
  if (end_of_place == std::string::npos) return place;
  std::string message = formatted.substr(end_of_place + 1);
  // Cuts off everything after the first complaint.
  message = message.substr(0, message.find('\n'));
  const std::size_t start = message.find_first_not_of(' ');
  message = start == std::string::npos ? std::string() : message.substr(start);
  for (char& ch : place) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return message + " (" + place + ")";
}

bool is_word(const Json::Value& v) {
  // isIntegral also accepts 5.0. Unsigned numbers too large for a signed 64-bit integer are ruled
  // out before asLargestInt, which would throw on them.
  return v.isIntegral() && !(v.isUInt64() && !v.isInt64()) && v.asLargestInt() >= 0 &&
         v.asLargestInt() <= 0xFFFF;
}

}  // namespace

bool parse_mqtt_write_request(const std::string& payload, MqttWriteRequest* out,
                              std::string* reason) {
  *out = MqttWriteRequest();
  if (payload.size() > kMaxWriteRequestBytes) {
    *reason = "request longer than " + std::to_string(kMaxWriteRequestBytes) + " bytes";
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, which writes a stack limit of its own.
  builder["stackLimit"] = kMaxDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parse_error;
  bool parsed = false;
  try {
    parsed = reader->parse(payload.data(), payload.data() + payload.size(), &root, &parse_error);
  } catch (const Json::Exception&) {
    // The reader throws past its stack limit rather than reporting it.
    *reason = "not JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  if (!parsed) {
    *reason = "not JSON: " + first_parse_error(parse_error);
    return false;
  }
  if (!root.isObject()) {
    *reason = "expected an object {\"id\", \"address\", \"values\"}";
    return false;
  }
  // Read before the unknown-member check, so a request refused for a stray member still gets its
  // id back.
  if (root.isMember("id")) {
    const Json::Value& id = root["id"];
    if (!id.isString() && !id.isIntegral()) {
      *reason = "id: expected a text or a whole number";
      return false;
    }
    out->id = id;
  }
  for (const std::string& key : root.getMemberNames()) {
    if (key != "id" && key != "address" && key != "values") {
      *reason = key + ": unknown member";
      return false;
    }
  }
  if (!root.isMember("address") || !is_word(root["address"])) {
    *reason = "address: expected a whole number from 0 to 65535";
    return false;
  }
  // A missing "values" reads as null here and fails the array test below.
  const Json::Value& values = root["values"];
  if (!values.isArray() || values.empty() || values.size() > kMaxValues) {
    *reason = "values: expected a list of 1 to " + std::to_string(kMaxValues) + " numbers";
    return false;
  }
  const unsigned address = root["address"].asUInt();
  // The list has at least one entry by now, so the subtraction cannot wrap. Address 65535 with one
  // value ends at 65535 and passes; with two it would end at 65536 and is refused.
  if (address + values.size() - 1 > 0xFFFF) {
    *reason = "values: the last register would pass 65535";
    return false;
  }
  out->command.address = static_cast<std::uint16_t>(address);
  for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
    if (!is_word(values[i])) {
      *reason = "values[" + std::to_string(i) + "]: expected a whole number from 0 to 65535";
      // Drops the values already taken, so a refused request does not carry half a list.
      out->command.values.clear();
      return false;
    }
    out->command.values.push_back(static_cast<std::uint16_t>(values[i].asUInt()));
  }
  out->command.text = payload;
  return true;
}
