// Write requests from MQTT: a good one becomes command 206 or 210 with its id; a request of
// the wrong shape is refused whole, the member named.
#include <gtest/gtest.h>

#include <string>

#include "mqtt_write_request.h"

namespace {

// Feeds JSON texts to parse_mqtt_write_request and checks the returned bool, the request filled in
// and the reason text. Accepted requests are judged by id, address, values and command code,
// refused ones by the exact reason and by what is left in the request. The refusal table gives
// each payload a fresh request and reason, so a row can be added without touching the others.
TEST(MqttWriteRequest, OneValueIs206SeveralAre210) {
  MqttWriteRequest r;
  std::string reason;
  ASSERT_TRUE(
      parse_mqtt_write_request(R"({"id": "a1", "address": 4200, "values": [5]})", &r, &reason))
      << reason;
  EXPECT_EQ(r.id.asString(), "a1");
  EXPECT_EQ(r.command.address, 4200);
  EXPECT_EQ(r.command.code(), 206);
  // r still holds request a1, so this also shows that a second parse replaces the id and values
  // and does not add to them. The address is the highest that three values allow: 65533 + 3 - 1 =
  // 65535.
  ASSERT_TRUE(parse_mqtt_write_request(R"({"id": 7, "address": 65533, "values": [1, 2, 65535]})",
                                       &r, &reason))
      << reason;
  EXPECT_EQ(r.id.asInt(), 7);
  EXPECT_EQ(r.command.code(), 210);
  EXPECT_EQ(r.command.values, (std::vector<std::uint16_t>{1, 2, 65535}));
  // The id may be left out, and then the 7 from the parse before must be gone. Address 0 and value
  // 0 are the low ends of their ranges.
  ASSERT_TRUE(parse_mqtt_write_request(R"({"address": 0, "values": [0]})", &r, &reason));
  EXPECT_TRUE(r.id.isNull());
}

TEST(MqttWriteRequest, WrongShapesRefusedAndNamed) {
  // One value more than the 123 a request may carry.
  std::string values124 = "[";
  for (int i = 0; i < 124; ++i) values124 += i == 0 ? "1" : ",1";
  values124 += "]";
  struct Case {
    std::string payload;
    std::string reason;
    // Whether the id "x" can still be read after the refusal. It cannot where the text is no JSON
    // object, or where the id itself is of the wrong type.
    bool keeps_id;
  };
  // Numbers are not converted: 1.5 and "4200" are refused as addresses. Address 65535 with two
  // values fails though both members are in range, as the second value would go to register 65536.
  const Case cases[] = {
      {"", "not JSON: Syntax error: value, object or array expected. (line 1, column 1)", false},
      {"[1]", "expected an object {\"id\", \"address\", \"values\"}", false},
      {R"({"id": 1, "address": 1, "values": [1]} trailing)",
       "not JSON: Extra non-whitespace after JSON value. (line 1, column 40)", false},
      {R"({"id": "x", "values": [1]})", "address: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": -1, "values": [1]})",
       "address: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": 65536, "values": [1]})",
       "address: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": 1.5, "values": [1]})",
       "address: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": "4200", "values": [1]})",
       "address: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": 1})", "values: expected a list of 1 to 123 numbers", true},
      {R"({"id": "x", "address": 1, "values": []})", "values: expected a list of 1 to 123 numbers",
       true},
      {R"({"id": "x", "address": 1, "values": 5})", "values: expected a list of 1 to 123 numbers",
       true},
      {R"({"id": "x", "address": 1, "values": )" + values124 + "}",
       "values: expected a list of 1 to 123 numbers", true},
      {R"({"id": "x", "address": 1, "values": [1, 70000]})",
       "values[1]: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": 1, "values": [1, null]})",
       "values[1]: expected a whole number from 0 to 65535", true},
      {R"({"id": "x", "address": 65535, "values": [1, 2]})",
       "values: the last register would pass 65535", true},
      {R"({"id": "x", "address": 1, "values": [1], "count": 1})", "count: unknown member", true},
      {R"({"id": [1], "address": 1, "values": [1]})", "id: expected a text or a whole number",
       false},
      {R"({"id": "x", "id": "y", "address": 1, "values": [1]})",
       "not JSON: Duplicate key: 'id' (line 1, column 13)", false},
      {std::string(kMaxWriteRequestBytes + 1, ' '), "request longer than 4096 bytes", false},
  };
  for (const Case& c : cases) {
    MqttWriteRequest r;
    std::string reason;
    EXPECT_FALSE(parse_mqtt_write_request(c.payload, &r, &reason)) << c.payload;
    EXPECT_EQ(reason, c.reason) << c.payload;
    // In the row with [1, 70000] the first value is good, so this shows that no half-read list is
    // left behind.
    EXPECT_TRUE(r.command.values.empty()) << c.payload;
    // isString goes first because asString throws on an array or object.
    EXPECT_EQ(r.id.isString() && r.id.asString() == "x", c.keeps_id) << c.payload;
  }
}

TEST(MqttWriteRequest, DeepNestingRefusedNotRecursedInto) {
  // The text is 7 + 2000 + 2000 + 1 = 4008 bytes, below the limit of 4096, so it is the depth that
  // refuses it and not the length.
  const std::string deep = "{\"id\": " + std::string(2000, '[') + std::string(2000, ']') + "}";
  MqttWriteRequest r;
  std::string reason;
  EXPECT_FALSE(parse_mqtt_write_request(deep, &r, &reason));
  EXPECT_EQ(reason, "not JSON: nested deeper than 16 levels");
}

}  // namespace
