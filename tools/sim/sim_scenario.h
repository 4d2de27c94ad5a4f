#pragma once
// What the simulated meter serves: the register image of every round, built from a JSON
// scenario, and the faults it injects. Values may ramp: a list gives one value per round,
// and the last one holds after the list ends.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The register block the meter maps: the default read plan plus room for settings that
// writes may change (4181 to 4255).
constexpr std::uint16_t kFirstRegister = 4000;
constexpr std::uint16_t kRegisterCount = 256;
constexpr std::uint16_t kServedRegisters = 181;  // 4000 to 4180: the six reads
constexpr std::uint16_t kRoundStartRegister = 4000;

enum class FaultKind {
  drop,
  bad_crc,
  exception,
  short_frame,
  delay,
  mismatch,
  silent,
  pause,
  vanish,
  stale_transaction,  // Modbus TCP: the previous answer again, under its old transaction id, first
  drop_connection,    // Modbus TCP: the connection is closed instead of an answer
};

struct Fault {
  FaultKind kind = FaultKind::drop;
  int round = 0;        // 0: any round
  int until_round = 0;  // with `round`: the last round it hits; 0: `round` alone
  int start = -1;       // request's start register; -1: any
  int function = 0;     // 0: any
  int times = 1;        // how many requests it hits; 0: every one
  int code = 4;         // exception code
  int delay_ms = 200;   // for delay and pause; for vanish how long the line stays away
  int hits = 0;
};

// One served quantity: a constant, or one value per round.
struct ValueSpec {
  std::vector<double> per_round{0.0};
  double at(int round) const;
};

struct Scenario {
  int slave = 1;
  ValueSpec circuit[4][20];
  ValueSpec voltage[4];
  ValueSpec ratio[13];  // PT, then the twelve CT ratings
  std::vector<Fault> faults;

  // The registers of round `round` (1-based), from kFirstRegister on.
  std::vector<std::uint16_t> image(int round) const;
  // The fault that hits this request, if any; counts the hit.
  const Fault* take_fault(int round, int function, int start);
};

// Parses a scenario (null: everything zero, no faults). On a bad or unknown member returns
// false and names it in `error`.
bool parse_scenario(const Json::Value& root, Scenario* out, std::string* error);

// Parses the meters of one scenario file: one meter, or {"meters": [meter, ...]}; appends
// them to `out`. A member of the list is named with its index, as "meters[1].slave".
bool parse_meters(const Json::Value& root, std::vector<Scenario>* out, std::string* error);

const char* fault_kind_name(FaultKind kind);

}  // namespace sim
