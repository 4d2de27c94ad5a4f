// qm412c-host: the bench host. It loads the plug-in as the gateway does, initialises a
// device through its virtual operations and drives it against a meter on a serial line, a
// real one or the simulator on a pseudo-terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_sink.h"
#include "history_events.h"
#include "history_settings.h"
#include "history_writer.h"
#include "host_options.h"
#include "host_report.h"
#include "line_poller.h"
#include "plugin_loader.h"
#include "queued_controller.h"
#include "serial_port.h"
#include "settings_file.h"
#include "sim_process.h"
#include "smd_sp_device.h"
#include "sp_modbus.h"
#include "stop_signal.h"

namespace {

constexpr int kExit_failed = 1;
constexpr int kExit_usage = 2;
constexpr int kExportText = 801;
constexpr int kOutcomeCode = 0;  // a code the device does not handle: it reports the outcome
constexpr int kSimStartMs = 5000;

std::atomic<bool> g_stop{false};
// Wakes the line's waits, so a stop during an 18 s response wait ends at once.
StopSignal g_stop_signal;

// Async-signal-safe: the signal handler calls it.
void request_stop() {
  g_stop.store(true);
  g_stop_signal.raise();
}

void on_signal(int) {
  request_stop();
}

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "qm412c-host: %s\n", message.c_str());
  return status;
}

// Command 801's text without its line feed; "null" when the device gives none.
std::string snapshot_text(SMDSPDevice& device) {
  std::vector<char> buf(64 * 1024);
  int size = 0;
  int r = device.DeviceIoControl(kExportText, nullptr, 0, buf.data(), static_cast<int>(buf.size()),
                                 size);
  if (r != 0 && size > static_cast<int>(buf.size())) {
    buf.resize(static_cast<std::size_t>(size));
    r = device.DeviceIoControl(kExportText, nullptr, 0, buf.data(), size, size);
  }
  if (r != 0 || size <= 0) return "null";
  std::string text(buf.data(), static_cast<std::size_t>(size));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int write_outcome(SMDSPDevice& device) {
  std::int32_t result = -1;
  int size = 0;
  device.DeviceIoControl(kOutcomeCode, nullptr, 0, &result, sizeof result, size);
  return size == 4 ? result : -1;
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
    return fail(kExit_failed, "history: " + error);
  }
  return 0;
}

// After the run: records that never reached the database make the run a failure.
int history_outcome(const HistoryWriter& history) {
  const HistoryStats s = history.stats();
  if (s.dropped == 0 && s.queued == 0) return 0;
  return fail(kExit_failed, "history: " + std::to_string(s.dropped + s.queued) +
                                " records were not stored (" + std::to_string(s.dropped) +
                                " dropped from the full queue, " + std::to_string(s.queued) +
                                " still unstored at the end" +
                                (s.last_error.empty() ? "" : ": " + s.last_error) + ")");
}

// Everything that lives while the host polls; torn down in reverse order.
struct Bench {
  PluginLoader plugin;
  std::unique_ptr<HistoryEvents> history_events;  // outlives the writer that calls it
  HistoryWriter history;
  std::unique_ptr<BenchSink> sink;
  std::shared_ptr<QueuedController> controller;
  std::unique_ptr<SMDSPDevice> device;
  SimProcess simulator;
  std::unique_ptr<SerialPort> line;
};

int run(const HostOptions& options, HostReport& report) {
  Json::Value settings;
  std::string error;
  if (!load_settings_file(options.settings, &settings, &error)) {
    return fail(kExit_usage, "settings " + error);
  }
  HistorySettings history_settings;
  if (!parse_history_settings(settings["history"], &history_settings, &error)) {
    return fail(kExit_usage, "settings " + options.settings + ": " + error);
  }
  Bench bench;
  const std::string plugin = options.plugin.empty() ? default_plugin_path() : options.plugin;
  if (!bench.plugin.load(plugin, &error)) return fail(kExit_failed, error);
  bench.sink = std::make_unique<BenchSink>(report, &bench.history);
  bench.controller = std::make_shared<QueuedController>(bench.sink.get());
  bench.device.reset(bench.plugin.create(&error));
  if (!bench.device) return fail(kExit_failed, error);
  auto* modbus = dynamic_cast<SPModbus*>(bench.device.get());
  if (modbus == nullptr) return fail(kExit_failed, plugin + ": the device is not a Modbus device");

  SMDSPDevice& device = *bench.device;
  device.Init(bench.controller, options.data_id, Json::Value());
  device.InitV();
  bool accepted = false;
  try {
    accepted = device.InitSetting(settings);
  } catch (const std::exception& e) {
    return fail(kExit_usage, "settings: " + std::string(e.what()));
  }
  if (!accepted) {
    const std::string& why = modbus->setting_error();
    return fail(kExit_usage, "settings: " + (why.empty() ? "refused by the device" : why));
  }
  const ModbusSettings modbus_settings = modbus->modbus_settings();

  // The history file is opened (or created) only once the settings are accepted.
  if (!options.history.empty()) {
    HistoryOpenNote note;
    if (!bench.history.open(options.history, history_settings, &note, &error)) {
      return fail(kExit_failed, "history: " + error);
    }
    if (!note.moved_to.empty()) report.history_moved(options.history, note.moved_to, note.reason);
  }
  // The newest stored record comes back before the first poll.
  HistoryRow row;
  if (bench.history.is_open() && bench.history.database().newest(options.data_id, &row, &error)) {
    bench.sink->set_restoring(true);
    const bool loaded =
        device.LoadFromCache(row.record.data(), static_cast<int>(row.record.size()));
    bench.sink->set_restoring(false);
    if (loaded) {
      report.restored(row, snapshot_text(device));
    } else {
      report.note("history row " + std::to_string(row.id) + " is no record of this device");
    }
  }

  std::string port = options.port.empty() ? modbus_settings.port : options.port;
  if (options.simulate) {
    // The simulated line keeps the settings' pace and framing, as a real one would.
    const char parity = modbus_settings.parity;
    std::vector<std::string> args = {
        "--slave",     std::to_string(modbus_settings.slave),
        "--baud",      std::to_string(modbus_settings.baud),
        "--parity",    parity == 'E' ? "even" : parity == 'O' ? "odd" : "none",
        "--stop-bits", std::to_string(modbus_settings.stop_bits)};
    if (!options.scenario.empty()) args.insert(args.end(), {"--scenario", options.scenario});
    const std::string program =
        options.simulator.empty() ? default_simulator_path() : options.simulator;
    if (!bench.simulator.start(program, args, kSimStartMs, &port, &error, &g_stop_signal)) {
      if (bench.simulator.stopped()) return 0;  // stopped before there was anything to do
      // A scenario the simulator refused is a bad input like a bad settings member.
      const bool refused = bench.simulator.early_exit_status() == kExit_usage;
      return fail(refused ? kExit_usage : kExit_failed, "simulator: " + error);
    }
    report.note("simulated meter on " + port);
  }
  bench.history_events = std::make_unique<HistoryEvents>(report);
  bench.history.start(bench.history_events.get());
  SerialConfig line_config;
  line_config.device = port;
  line_config.baud = modbus_settings.baud;
  line_config.parity = modbus_settings.parity;
  line_config.stop_bits = modbus_settings.stop_bits;
  line_config.byte_timeout_ms = modbus_settings.byte_timeout_ms;
  bench.line = std::make_unique<SerialPort>(line_config);
  bench.line->watch_stop(&g_stop_signal);
  if (!bench.line->open()) return fail(kExit_failed, "line: " + bench.line->last_error());
  bench.controller->set_line(bench.line.get());

  LinePoller poller(*modbus, *bench.line, *bench.controller, modbus_settings, report, g_stop);
  poller.start();
  long completed = 0;
  long failed_in_a_row = 0;
  bool gave_up = false;
  const long max_failures = effective_max_failures(options);
  std::size_t next_write = 0;
  const WriteCommand* in_flight = nullptr;
  std::string simulator_end;
  for (;;) {
    const Boundary b = poller.next();
    if (b.kind == Boundary::stopped) break;
    // Without its simulator the line is dead for good: the run has failed.
    if (options.simulate && simulator_end.empty() && !bench.simulator.running(&simulator_end)) {
      request_stop();
    }
    if (b.kind == Boundary::round_done) {
      ++completed;
      failed_in_a_row = 0;
      report.round_done(b.round, b.duration_ms, b.errors,
                        report.json() ? snapshot_text(device) : std::string());
    } else if (b.kind == Boundary::round_failed) {
      report.round_failed(b.round, b.read, b.reason, b.errors);
      if (max_failures > 0 && ++failed_in_a_row >= max_failures) {
        report.note("giving up after " + std::to_string(failed_in_a_row) +
                    " failed rounds in a row");
        gave_up = true;
        request_stop();
      }
    } else if (in_flight != nullptr) {
      report.write(*in_flight, write_outcome(device), b.reason);
      in_flight = nullptr;
    }
    // Writes start after the first completed round, one at a time.
    if (completed > 0 && in_flight == nullptr && next_write < options.writes.size()) {
      in_flight = &options.writes[next_write++];
      const std::vector<unsigned char> input = in_flight->input();
      int size = 0;
      device.DeviceIoControl(in_flight->code(), input.data(), static_cast<int>(input.size()),
                             nullptr, 0, size);
    }
    if (options.rounds > 0 && completed >= options.rounds && in_flight == nullptr &&
        next_write >= options.writes.size()) {
      request_stop();
    }
    poller.resume();
  }
  poller.join();

  if ((options.show || options.export_text) && !report.output_lost()) {
    const std::string text = snapshot_text(device);
    if (options.show) report.snapshot_table(text);
    if (options.export_text) report.export_text(text);
  }
  bench.line->close();
  bench.simulator.stop();
  bench.history.stop();
  const int history_status = history_outcome(bench.history);
  bench.device.reset();
  bench.plugin.unload();
  if (report.output_lost()) {
    return fail(kExit_failed,
                std::string("standard output: ") + std::strerror(report.output_errno()));
  }
  if (!simulator_end.empty()) return fail(kExit_failed, "simulator ended (" + simulator_end + ")");
  return gave_up ? kExit_failed : history_status;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  std::string error;
  if (!parse_host_options(argc, argv, &options, &error)) return fail(kExit_usage, error);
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
      return fail(kExit_failed, std::string("cannot separate the output: ") + std::strerror(errno));
    }
    out = ::fdopen(keep, "w");
    if (out == nullptr) return fail(kExit_failed, "cannot open the JSON output");
  }
  HostReport report(options.json, out);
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
  return run(options, report);
}
