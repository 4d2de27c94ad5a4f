#pragma once
#include <cstddef>
#include <cstdint>

namespace smd {

// Modbus RTU CRC-16 (polynomial 0xA001 reflected, initial value 0xFFFF).
std::uint16_t modbus_crc16(const std::uint8_t* data, std::size_t length);

}  // namespace smd
