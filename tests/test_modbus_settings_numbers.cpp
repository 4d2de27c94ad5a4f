// The numbers of the "modbus" settings: whatever whole number or fraction the JSON holds,
// one out of range is refused with the member's name and never throws out of the parser.
#include <gtest/gtest.h>

#include <string>

#include "modbus_settings.h"
#include "test_support.h"

using testing_support::parse_json;

namespace {

TEST(ModbusSettingsNumbers, BeyondAnyRangeIsRefusedNotThrown) {
  const struct {
    const char* modbus;
    const char* error;
  } cases[] = {
      // Past the 64-bit signed range: held unsigned, or as a whole-valued double.
      {R"({"slave": 18446744073709551615})", "modbus.slave: expected a whole number from 1 to 247"},
      {R"({"baud": 1.8e19})", "modbus.baud: expected a whole number from 1200 to 115200"},
      {R"({"reads": [{"function": 3, "start": 9223372036854775808, "count": 1}]})",
       "modbus.reads[0].start: expected a whole number from 0 to 65535"},
      {R"({"retries": 1e300})", "modbus.retries: expected a whole number from 0 to 10"},
      {R"({"pause_ms": -9.3e18})", "modbus.pause_ms: expected a whole number from 0 to 60000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modbus);
    ModbusSettings s;
    s.slave = 9;
    std::string error;
    bool ok = true;
    EXPECT_NO_THROW(ok = parse_modbus_settings(parse_json(c.modbus), &s, &error));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(s.slave, 9) << "a refused settings object changes nothing";
  }
}

// Inside the range but not a speed a serial line can be set to.
TEST(ModbusSettingsNumbers, BaudMustBeALineSpeed) {
  ModbusSettings s;
  std::string error;
  EXPECT_FALSE(parse_modbus_settings(parse_json(R"({"baud": 12345})"), &s, &error));
  EXPECT_EQ(error.rfind("modbus.baud: 12345 is not a line speed", 0), 0u) << error;
  EXPECT_EQ(s.baud, 9600);
  error.clear();
  EXPECT_TRUE(parse_modbus_settings(parse_json(R"({"baud": 19200})"), &s, &error)) << error;
  EXPECT_EQ(s.baud, 19200);
}

}  // namespace
