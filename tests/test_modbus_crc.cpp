#include <gtest/gtest.h>

#include <cstring>

#include "modbus_context.h"
#include "modbus_crc.h"

TEST(ModbusCrc, PublishedCheckValue) {
  const char* text = "123456789";
  EXPECT_EQ(smd::modbus_crc16(reinterpret_cast<const std::uint8_t*>(text), 9), 0x4B37);
}

TEST(ModbusCrc, FinishMessageAppendsLowByteFirst) {
  // A real response: slave 1, function 3, 2 bytes, register 0x0103; CRC F9 D5 on the wire.
  unsigned char frame[7] = {0x01, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00};
  ModbusContext ctx;
  EXPECT_EQ(ctx.finish_message(frame, 5), 7);
  EXPECT_EQ(frame[5], 0xF9);
  EXPECT_EQ(frame[6], 0xD5);
}
