#pragma once
// A register write asked for on the command line: "ADDR=VALUE" becomes command 206,
// "ADDR=V1,V2,..." command 210, with the input bytes the device reads.
#include <cstdint>
#include <string>
#include <vector>

struct WriteCommand {
  std::string text;  // as given
  std::uint16_t address = 0;
  std::vector<std::uint16_t> values;
  // Who asked: 0 for the command line; an output's own number for each of its requests,
  // handed back on the write's outcome so that it answers the request it took.
  std::uint64_t tag = 0;

  int code() const { return values.size() == 1 ? 206 : 210; }
  // Address, then the values: 16-bit words in the machine's byte order.
  std::vector<unsigned char> input() const;
};

// Numbers in decimal (a leading zero too) or with 0x in hex, each from 0 to 65535; at most
// 123 values, none past register 65535.
bool parse_write_command(const std::string& text, WriteCommand* out, std::string* error);
