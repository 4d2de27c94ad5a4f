// The simulator as a whole line: several meters, each at its own address, requests and
// replies taking their time on the wire, meters that fall silent for some rounds and a
// line that vanishes and comes back under the same path. A Modbus master of our own
// checks what goes over the line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "e2e_support.h"
#include "scratch_dir.h"
#include "share_samples.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVoltageRegister = 4160;
constexpr int kRatioRegister = 4168;
// How long the master waits for a reply: long enough for a sanitizer build on a busy
// machine, where 300 ms was seen to pass by before an answer came.
constexpr int kReplyWaitMs = 1000;

// A meter whose served numbers tell it apart: every value carries its slave address.
Json::Value meter_at(int slave) {
  Json::Value m;
  m["slave"] = slave;
  m["voltage"]["voltage_a"] = 200 + slave + 0.1;
  m["voltage"]["frequency"] = 50 - slave * 0.01;
  m["circuits"][3]["reactive_energy_reverse"] = slave * 1000.5;
  m["ratio"]["pt_ratio"] = slave;
  m["ratio"]["ct_rated_current"][11] = 300 + slave;
  return m;
}

Json::Value fault(const char* kind, int round) {
  Json::Value f;
  f["kind"] = kind;
  f["round"] = round;
  return f;
}

void expect_meter(e2e::LineClient& client, int slave) {
  SCOPED_TRACE("slave " + std::to_string(slave));
  const std::vector<std::uint16_t> volts = client.read(slave, kVoltageRegister, 8);
  ASSERT_EQ(volts.size(), 8u);
  EXPECT_EQ(e2e::served_float(volts, 0), static_cast<float>(200 + slave + 0.1));
  EXPECT_EQ(e2e::served_float(volts, 2), 0.0f);
  EXPECT_EQ(e2e::served_float(volts, 6), static_cast<float>(50 - slave * 0.01));
  const std::vector<std::uint16_t> circuit4 = client.read(slave, 4120, 40);
  ASSERT_EQ(circuit4.size(), 40u);
  EXPECT_EQ(e2e::served_float(circuit4, 38), static_cast<float>(slave * 1000.5));
  const std::vector<std::uint16_t> ratio = client.read(slave, kRatioRegister, 13);
  ASSERT_EQ(ratio.size(), 13u);
  EXPECT_EQ(ratio[0], slave);
  EXPECT_EQ(ratio[12], 300 + slave);
}

TEST(E2eSimLine, EachSlaveServesItsOwnMeterAndNoOtherAddressAnswers) {
  testing_support::ScratchDir dir;
  // Three ways to name meters, together: a list in one file, and meters pinned to their
  // address, from a file whose own "slave" gives way, or all zero.
  Json::Value elsewhere = meter_at(247);
  elsewhere["slave"] = 3;
  e2e::SimLine line({"--scenario",
                     e2e::write_json("two.json", e2e::meters_scenario({meter_at(1), meter_at(7)})),
                     "--meter", "247=" + e2e::write_json("one.json", elsewhere), "--meter", "9",
                     "--pace", "off"});
  ASSERT_FALSE(line.path.empty()) << line.process.finish(0).err;
  e2e::LineClient client(line.path, 9600, 'N', 1, kReplyWaitMs);
  ASSERT_TRUE(client.connected());
  for (int slave : {1, 7, 247}) expect_meter(client, slave);
  EXPECT_EQ(client.read(9, kRatioRegister, 13), std::vector<std::uint16_t>(13, 0));
  EXPECT_TRUE(client.read(3, kRatioRegister, 13).empty());
  // Nobody at 2: no answer, and the line is still in step for the next request.
  EXPECT_TRUE(client.read(2, kVoltageRegister, 8).empty());
  expect_meter(client, 7);
  // A write reaches its own meter only.
  ASSERT_TRUE(client.write(7, 4200, 0x1234));
  EXPECT_EQ(client.read(7, 4200, 1), std::vector<std::uint16_t>{0x1234});
  EXPECT_EQ(client.read(1, 4200, 1), std::vector<std::uint16_t>{0});
  // A broadcast is kept by every meter and answered by none.
  EXPECT_FALSE(client.write(0, 4201, 77));
  for (int slave : {1, 7, 247}) {
    EXPECT_EQ(client.read(slave, 4201, 1), std::vector<std::uint16_t>{77}) << "slave " << slave;
  }
}

TEST(E2eSimLine, WhateverComesOverTheLineTheNextRequestIsAnswered) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool with_crc;
  };
  const Case cases[] = {
      {"a short frame of a function whose length is not known", {1, 0x16}, true},
      {"a frame shorter than its function's", {1, 3, 0x0F}, true},
      {"a write of more bytes than a frame holds", {1, 0x10, 0x10, 0x68, 0, 0x7F, 0xFE}, true},
      {"a read and write of more bytes than a frame holds",
       {1, 0x17, 0x0F, 0xA0, 0, 1, 0x10, 0x68, 0, 0x7F, 0xFE},
       true},
      {"coils the count does not cover", {1, 0x0F, 0, 0, 0x07, 0xD0, 0}, true},
      {"a broadcast whose count disagrees", {0, 0x10, 0x10, 0x68, 0, 4, 2, 0, 1}, true},
      {"a bad CRC", {1, 3, 0x0F, 0xA0, 0, 40, 0, 0}, false},
      {"noise", std::vector<std::uint8_t>(600, 0xA5), false},
  };
  testing_support::ScratchDir dir;
  e2e::SimLine line({"--pace", "off"});
  ASSERT_FALSE(line.path.empty());
  e2e::LineClient client(line.path, 9600, 'N', 1, kReplyWaitMs);
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_crc) {
      ASSERT_TRUE(client.send_raw(c.frame));
    } else {
      ASSERT_EQ(::write(client.fd(), c.frame.data(), c.frame.size()),
                static_cast<ssize_t>(c.frame.size()));
    }
    // After a silence the meter listens for a new frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    modbus_flush(client.context());
    EXPECT_EQ(client.read(1, kRatioRegister, 13).size(), 13u);
  }
}

TEST(E2eSimLine, TheShippedThreeMeterLineServesEachMeter) {
  e2e::SimLine line(
      {"--scenario", testing_support::source_path("share/three-meters-scenario.json")});
  ASSERT_FALSE(line.path.empty());
  e2e::LineClient client(line.path, 9600, 'N', 1, kReplyWaitMs);
  ASSERT_TRUE(client.connected());
  for (int round = 1; round <= 7; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int slave = 1; slave <= 3; ++slave) {
      const bool silent = slave == 2 && round >= 3 && round <= 6;
      EXPECT_EQ(client.read(slave, 4000, 40).empty(), silent) << "slave " << slave;
    }
  }
  EXPECT_EQ(e2e::served_float(client.read(1, kVoltageRegister, 2), 0), 230.1f);
  EXPECT_EQ(client.read(3, kRatioRegister, 1), std::vector<std::uint16_t>{100});
}

TEST(E2eSimLine, EveryExchangeTakesItsTimeOnTheWire) {
  struct Case {
    const char* pace;
    int baud;
    const char* parity;
    int stop_bits;
  };
  const Case cases[] = {
      {"frame", 9600, "none", 1},
      {"byte", 9600, "none", 1},
      {"frame", 4800, "even", 1},
      {"byte", 19200, "odd", 2},
  };
  // The default plan's six reads: their request and reply bytes.
  const int plan[][2] = {{4000, 40}, {4040, 40}, {4080, 40}, {4120, 40}, {4160, 8}, {4168, 13}};
  testing_support::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pace) + " " + std::to_string(c.baud) + " " + c.parity);
    e2e::SimLine line({"--pace", c.pace, "--baud", std::to_string(c.baud), "--parity", c.parity,
                       "--stop-bits", std::to_string(c.stop_bits)});
    ASSERT_FALSE(line.path.empty());
    const char parity = c.parity[0] == 'n' ? 'N' : c.parity[0] == 'e' ? 'E' : 'O';
    e2e::LineClient client(line.path, c.baud, parity, c.stop_bits, 1000);
    ASSERT_TRUE(client.connected());
    const double bits = 1 + 8 + (parity == 'N' ? 0 : 1) + c.stop_bits;
    const double character_ms = bits * 1000.0 / c.baud;
    double wire_ms = 0;
    const auto start = Clock::now();
    for (const auto& read : plan) {
      ASSERT_EQ(client.read(1, read[0], read[1]).size(), static_cast<std::size_t>(read[1]));
      // Request, 3.5 characters of silence, reply.
      wire_ms += (8 + 3.5 + 5 + 2 * read[1]) * character_ms;
    }
    const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A lower bound only: a loaded machine may take longer, never shorter.
    EXPECT_GE(took_ms, 0.95 * wire_ms);
  }
}

// When each piece of a reply to "read 125 registers" (255 bytes, 266 ms on the wire at
// 9600 baud) arrived.
std::vector<Clock::time_point> reply_pieces(const std::vector<std::string>& args) {
  e2e::SimLine line(args);
  e2e::LineClient client(line.path);
  std::vector<Clock::time_point> pieces;
  if (!client.connected() || !client.send_raw({1, 3, 0x0F, 0xA0, 0, 125})) return pieces;
  std::size_t got = 0;
  while (got < 255) {
    pollfd p{client.fd(), POLLIN, 0};
    std::uint8_t buf[256];
    const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::read(client.fd(), buf, sizeof buf) : 0;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    pieces.push_back(Clock::now());
  }
  if (got != 255) ADD_FAILURE() << got << " bytes came";
  return pieces;
}

TEST(E2eSimLine, TheHostsSimulatedMeterRunsAtTheSettingsBaud) {
  testing_support::ScratchDir dir;
  Json::Value settings = e2e::bench_settings();
  settings["modbus"]["baud"] = 4800;
  settings["modbus"]["parity"] = "even";
  const e2e::HostResult r = e2e::run_host({"--simulate", "--json", "--rounds", "1", "--settings",
                                           e2e::write_json("settings.json", settings)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 1u) << r.out;
  // The plan's 440 bytes at 11 bits each, at 4800 baud: a lower bound only.
  EXPECT_GE(rounds[0]["duration_ms"].asInt(), 0.95 * 440 * 11 * 1000 / 4800);
}

TEST(E2eSimLine, AGatewaysSimulatedMetersAnswerAtTheAddressesItsFileGives) {
  testing_support::ScratchDir dir;
  // A scenario of no address, and a meter with none at all.
  Json::Value m5;
  m5["voltage"]["voltage_a"] = 231.5;
  e2e::write_json("m5.json", m5);
  Json::Value gateway;
  Json::Value& line = gateway["lines"][0];
  line["name"] = "a";
  line["device"] = "/dev/null";
  line["response_timeout_ms"] = 300;
  for (int slave : {5, 6}) {
    Json::Value m;
    m["data_id"] = slave - 4;
    m["slave"] = slave;
    m["settings"] = e2e::bench_settings();
    m["settings"].removeMember("modbus");
    if (slave == 5) m["scenario"] = "m5.json";
    line["meters"].append(m);
  }
  const e2e::HostResult r = e2e::run_host({"--gateway", e2e::write_json("gateway.json", gateway),
                                           "--simulate", "--json", "--rounds", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rounds = r.of_kind("round");
  ASSERT_EQ(rounds.size(), 2u) << r.out;
  for (const Json::Value& round : rounds) {
    const double volts = round["data_id"].asInt() == 1 ? 231.5 : 0;
    EXPECT_EQ(round["snapshot"]["A相电压"].asDouble(), volts) << round.toStyledString();
  }
}

TEST(E2eSimLine, AUsbAdapterHandsTheReplyOverInBursts) {
  testing_support::ScratchDir dir;
  const auto pieces = reply_pieces({"--pace", "byte", "--burst-ms", "30"});
  // Bytes come on the adapter's ticks, never one by one: at most a piece a tick over the
  // reply's 266 ms. A reader woken late only merges pieces.
  EXPECT_GE(pieces.size(), 2u);
  EXPECT_LE(pieces.size(), 11u);
}

TEST(E2eSimLine, APauseInsideAReplyHoldsItsSecondHalf) {
  testing_support::ScratchDir dir;
  Json::Value meter;
  meter["faults"][0] = fault("pause", 1);
  meter["faults"][0]["delay_ms"] = 150;
  const auto pieces =
      reply_pieces({"--scenario", e2e::write_json("meter.json", meter), "--pace", "frame"});
  ASSERT_GE(pieces.size(), 2u);
  Clock::duration longest{0};
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    longest = std::max(longest, pieces[i] - pieces[i - 1]);
  }
  EXPECT_GE(longest, std::chrono::milliseconds(150));
}

TEST(E2eSimLine, ASilentMeterAnswersNothingFromRoundAToRoundB) {
  testing_support::ScratchDir dir;
  Json::Value quiet = meter_at(1);
  quiet["faults"][0] = fault("silent", 2);
  quiet["faults"][0]["until_round"] = 3;
  e2e::SimLine line({"--scenario",
                     e2e::write_json("line.json", e2e::meters_scenario({quiet, meter_at(2)})),
                     "--pace", "off"});
  ASSERT_FALSE(line.path.empty());
  e2e::LineClient client(line.path, 9600, 'N', 1, kReplyWaitMs);
  ASSERT_TRUE(client.connected());
  // Each read of register 4000 starts a round of that meter.
  const bool answered[] = {true, false, false, true, true};
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(!client.read(1, 4000, 40).empty(), answered[round - 1]);
    // Everything else it is asked in that round too; a write it never heard is not kept.
    EXPECT_EQ(!client.read(1, kRatioRegister, 13).empty(), answered[round - 1]);
    if (round == 4) {
      EXPECT_EQ(client.read(1, 4200, 1), std::vector<std::uint16_t>{1});
    }
    EXPECT_EQ(client.write(1, 4200, static_cast<std::uint16_t>(round)), answered[round - 1]);
    // Its neighbour is not disturbed.
    expect_meter(client, 2);
  }
  EXPECT_EQ(client.read(1, 4200, 1), std::vector<std::uint16_t>{5});
}

TEST(E2eSimLine, AVanishedLineHangsUpThenReturnsUnderItsLink) {
  testing_support::ScratchDir dir;
  Json::Value meter = meter_at(1);
  meter["faults"][0] = fault("vanish", 2);
  meter["faults"][0]["delay_ms"] = 800;
  meter["ratio"]["pt_ratio"] = Json::Value(Json::arrayValue);
  for (int r = 1; r <= 3; ++r) meter["ratio"]["pt_ratio"].append(10 * r);
  e2e::SimLine line({"--scenario", e2e::write_json("meter.json", meter), "--link", "meter-line"});
  ASSERT_EQ(line.path, "meter-line");
  struct stat st {};
  ASSERT_EQ(::lstat("meter-line", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  {
    e2e::LineClient client(line.path, 9600, 'N', 1, 300);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.read(1, 4000, 40).size(), 40u);
    // Round 2 takes the line away: no answer, then a hang-up on the open descriptor.
    EXPECT_TRUE(client.read(1, 4000, 40).empty());
    pollfd p{client.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    // Gone while it is away: nobody opens a dead line by its name.
    EXPECT_NE(::lstat("meter-line", &st), 0);
  }
  // It says when it is back, with the path to open again.
  std::string again;
  ASSERT_TRUE(line.process.next_stray(&again, 5000));
  EXPECT_EQ(again, "meter-line");
  e2e::LineClient client(line.path, 9600, 'N', 1, 300);
  ASSERT_TRUE(client.connected());
  const std::vector<std::uint16_t> ratio = client.read(1, kRatioRegister, 13);
  ASSERT_EQ(ratio.size(), 13u);
  EXPECT_EQ(ratio[0], 20);  // still round 2: the meter's rounds go on where they were
  EXPECT_EQ(client.read(1, 4000, 40).size(), 40u);
  EXPECT_EQ(client.read(1, kRatioRegister, 13).at(0), 30);
}

TEST(E2eSimLine, WithoutALinkTheReturningLineNamesItsNewPath) {
  testing_support::ScratchDir dir;
  Json::Value meter;
  meter["faults"][0] = fault("vanish", 1);
  meter["faults"][0]["delay_ms"] = 300;
  e2e::SimLine line({"--scenario", e2e::write_json("meter.json", meter), "--pace", "off"});
  ASSERT_FALSE(line.path.empty());
  {
    e2e::LineClient client(line.path, 9600, 'N', 1, 300);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.read(1, 4000, 40).empty());
  }
  std::string again;
  ASSERT_TRUE(line.process.next_stray(&again, 5000));
  e2e::LineClient client(again, 9600, 'N', 1, 300);
  ASSERT_TRUE(client.connected()) << again;
  EXPECT_EQ(client.read(1, 4000, 40).size(), 40u);
}

}  // namespace
