// qm412c-host: the gateway host. It loads the plug-in as the gateway does, gives each
// meter of its gateway file (or the one meter of its options) a device of its own, and
// serves every line from a thread of its own: real serial lines, or simulators on
// pseudo-terminals.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gateway.h"
#include "gateway_file.h"
#include "history_settings.h"
#include "history_store.h"
#include "host_options.h"
#include "host_report.h"
#include "settings_file.h"
#include "stop_signal.h"

namespace {

std::atomic<bool> g_stop{false};
// Wakes every wait of the lines and of the simulator's start, so a stop ends them at once.
StopSignal g_stop_signal;

void on_signal(int) {
  g_stop.store(true);
  g_stop_signal.raise();  // async-signal-safe
}

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "qm412c-host: %s\n", message.c_str());
  return status;
}

int dump_history(const HostOptions& options, HostReport& report) {
  HistoryStore store;
  std::string error;
  HistoryFilter filter;
  filter.by_data_id = options.data_id_given;
  filter.data_id = options.data_id;
  filter.from = options.dump_from;
  filter.to = options.dump_to;
  if (!store.open_for_reading(options.history, &error) ||
      !store.for_each(
          filter, [&](const HistoryRow& row) { report.history_row(row); }, &error)) {
    return fail(kExitFailed, "history: " + error);
  }
  return 0;
}

// The gateway the options describe: the gateway file, or one meter on one line.
bool gateway_of(const HostOptions& options, GatewayConfig* config, std::string* error) {
  if (!options.gateway.empty()) return load_gateway_file(options.gateway, config, error);
  MeterConfig meter;
  meter.path = "settings";
  meter.data_id = options.data_id;
  meter.scenario = options.scenario;
  auto settings = std::make_shared<Json::Value>();
  if (!load_settings_file(options.settings, settings.get(), error)) {
    *error = "settings " + *error;
    return false;
  }
  meter.settings = settings;
  // The history's settings of a gateway of one are in its settings file.
  if (!parse_history_settings((*settings)["history"], &config->history, error)) {
    *error = "settings " + options.settings + ": " + *error;
    return false;
  }
  LineConfig line;
  line.path = "line";
  line.name = "line1";
  line.device = options.port;  // empty: the settings' port, known once the device read them
  line.meters.push_back(std::move(meter));
  config->lines.push_back(std::move(line));
  return true;
}

GatewayRun run_of(const HostOptions& options) {
  GatewayRun run;
  run.gateway_of_one = options.gateway.empty();
  run.plugin = options.plugin;
  run.history = options.history;
  run.simulate = options.simulate;
  run.simulator = options.simulator;
  run.rounds = options.rounds;
  run.max_failures = effective_max_failures(options);
  run.target = options.data_id;
  run.target_set = !run.gateway_of_one && options.data_id_given;
  run.writes = options.writes;
  run.show = options.show;
  run.export_text = options.export_text;
  run.check_only = options.check_config;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  std::string error;
  if (!parse_host_options(argc, argv, &options, &error)) return fail(kExitUsage, error);
  if (options.help) {
    print_host_help(stdout);
    return 0;
  }
  std::FILE* out = stdout;
  if (options.json) {
    // The plug-in writes its lines to standard output: they move to standard error, and
    // the JSON lines keep a descriptor of their own on the original output.
    std::fflush(stdout);
    const int keep = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (keep < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      return fail(kExitFailed, std::string("cannot separate the output: ") + std::strerror(errno));
    }
    out = ::fdopen(keep, "w");
    if (out == nullptr) return fail(kExitFailed, "cannot open the JSON output");
  }
  GatewayConfig config;
  if (!options.dump_history && !gateway_of(options, &config, &error)) {
    return fail(kExitUsage, error);
  }
  HostReport report(options.json, out, config.meter_count() > 1);
  if (options.dump_history) return dump_history(options, report);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A hang-up is a stop like the others: the run ends with its --show and --export.
  sigaction(SIGHUP, &sa, nullptr);
  // A closed output shows as a write error, which ends the run (see HostReport).
  signal(SIGPIPE, SIG_IGN);
  report.stop_on_lost_output(&g_stop);
  const int status = run_gateway(std::move(config), run_of(options), report, g_stop, g_stop_signal);
  if (status == 0 && report.output_lost()) {
    return fail(kExitFailed,
                std::string("standard output: ") + std::strerror(report.output_errno()));
  }
  return status;
}
