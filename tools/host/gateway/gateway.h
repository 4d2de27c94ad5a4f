#pragma once
// The gateway process: one plug-in load and one provider for every meter, one device per
// meter (each with its own Init, InitV and InitSetting), one thread per line. Everything
// that can be refused is refused before any line opens.
#include <atomic>
#include <string>
#include <vector>

#include "gateway_file.h"
#include "write_command.h"

class HostReport;
class StopSignal;

struct GatewayRun {
  // A gateway of one: the device's own "modbus" settings make the line, and the meter
  // keeps polling at its cadence whatever it answers (no back-off).
  bool gateway_of_one = false;
  std::string plugin;
  std::string history;
  bool simulate = false;
  std::string simulator;
  long rounds = 0;        // 0: until stopped
  long max_failures = 0;  // 0: never give up
  // Writes go to the meter `target` names (0: the first), after its first round.
  std::uint32_t target = 0;
  bool target_set = false;
  std::vector<WriteCommand> writes;
  bool show = false;
  bool export_text = false;
  // Stop once every meter's settings are taken, before anything opens.
  bool check_only = false;
};

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Runs the gateway until `signalled` or `stop` is raised or the run's goal is reached (which
// raises `stop`: the lines and the simulators' starts watch it); the exit
// status (0 done, 1 a part could not be used or the run gave up, 2 a bad setting).
int run_gateway(GatewayConfig config, const GatewayRun& run, HostReport& report,
                const std::atomic<bool>& signalled, StopSignal& stop);
