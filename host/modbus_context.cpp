/*
 * Appends the Modbus CRC to a message in place; a null pointer or negative length gives -1 and
 * writes nothing.
 */
#include "modbus_context.h"

#include "modbus_crc.h"

int ModbusContext::finish_message(unsigned char* msg, int length) const {
  if (msg == nullptr || length < 0) return -1;
  const std::uint16_t crc = smd::modbus_crc16(msg, static_cast<std::size_t>(length));
  msg[length] = static_cast<unsigned char>(crc & 0xFFu);
  msg[length + 1] = static_cast<unsigned char>(crc >> 8);
  return length + 2;
}
