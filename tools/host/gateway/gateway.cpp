#include "gateway.h"

#include <cstdio>
#include <memory>

#include "device_commands.h"
#include "event_bus.h"
#include "gateway_outputs.h"
#include "history_events.h"
#include "history_writer.h"
#include "host_report.h"
#include "line_scheduler.h"
#include "meter_sink.h"
#include "meter_slot.h"
#include "metrics_output.h"
#include "modbus_tcp_transport.h"
#include "plugin_loader.h"
#include "queued_controller.h"
#include "round_values.h"
#include "rtu_over_tcp_transport.h"
#include "run_control.h"
#include "serial_port.h"
#include "service_notify.h"
#include "sim_process.h"
#include "simulated_line.h"
#include "smd_sp_device.h"
#include "sp_modbus.h"
#include "stop_signal.h"

namespace {

constexpr int kSimStartMs = 5000;
constexpr long kSignalPollMs = 20;

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "qm412c-host: %s\n", message.c_str());
  return status;
}

// Everything that lives while the gateway runs; torn down in reverse order.
struct Parts {
  PluginLoader plugin;
  std::unique_ptr<HistoryEvents> history_events;  // outlives the writer that calls it
  HistoryWriter history;
  EventBus bus;
  std::vector<std::unique_ptr<MeterSlot>> meters;
  // Ends before the meters go: a write request from the broker names one of them.
  GatewayOutputs outputs;
  std::vector<std::unique_ptr<SimulatedLineFiles>> simulated_lines;  // outlive their simulators
  std::vector<std::unique_ptr<SimProcess>> simulators;
  std::vector<std::unique_ptr<Transport>> links;
  std::vector<std::unique_ptr<LineScheduler>> schedulers;
};

BackoffPolicy backoff_of(const LineConfig& line, bool gateway_of_one) {
  if (gateway_of_one) return BackoffPolicy{0, 0, 0};
  return BackoffPolicy{line.backoff_after, line.backoff_initial_ms, line.backoff_max_ms};
}

// Creates and initialises the device of one meter; the status to exit with on failure.
int make_meter(Parts& parts, const LineConfig& line, const MeterConfig& config, bool gateway_of_one,
               bool keep_history, MeterSlot* slot, const std::string& plugin_path) {
  std::string error;
  slot->data_id = config.data_id;
  slot->line = line.name;
  slot->sink = std::make_unique<MeterSink>(line.name, config.data_id, parts.bus,
                                           keep_history ? &parts.history : nullptr);
  slot->controller = std::make_shared<QueuedController>(slot->sink.get());
  slot->device.reset(parts.plugin.create(&error));
  if (!slot->device) return fail(kExitFailed, error);
  slot->modbus = dynamic_cast<SPModbus*>(slot->device.get());
  if (slot->modbus == nullptr) {
    return fail(kExitFailed, plugin_path + ": the device is not a Modbus device");
  }
  // A gateway of one names where its settings came from itself.
  const std::string where = gateway_of_one ? "settings" : config.path + ".settings";
  SMDSPDevice& device = *slot->device;
  device.Init(slot->controller, config.data_id, Json::Value());
  device.InitV();
  bool accepted = false;
  try {
    accepted = device.InitSetting(
        gateway_of_one && config.settings ? *config.settings : device_settings(line, config));
  } catch (const std::exception& e) {
    return fail(kExitUsage, where + ": " + e.what());
  }
  if (!accepted) {
    const std::string& why = slot->modbus->setting_error();
    return fail(kExitUsage, where + ": " + (why.empty() ? "refused by the device" : why));
  }
  slot->settings = slot->modbus->modbus_settings();
  return 0;
}

// The newest stored record of the meter comes back before the first poll.
void restore(Parts& parts, MeterSlot& m) {
  if (!parts.history.is_open()) return;
  HistoryRow row;
  std::string error;
  bool found = false;
  found = parts.history.database().newest(m.data_id, &row, &error);
  if (!found) return;
  m.sink->set_restoring(true);
  const bool loaded =
      m.device->LoadFromCache(row.record.data(), static_cast<int>(row.record.size()));
  m.sink->set_restoring(false);
  Event e;
  e.line = m.line;
  e.has_meter = true;
  e.data_id = m.data_id;
  if (!loaded) {
    e.kind = EventKind::note;
    e.reason = "history row " + std::to_string(row.id) + " is no record of this device";
  } else {
    e.kind = EventKind::restored;
    e.history_id = row.id;
    e.stored_time = row.time;
    const std::vector<unsigned char> record = m.sink->latest_record();
    e.values = record_values(record.data(), record.size(), e.time);
  }
  parts.bus.publish(e);
}

// Starts the simulator of a line; its pseudo-terminal becomes the line's device.
int simulate(Parts& parts, const GatewayRun& run, LineConfig& line,
             const std::vector<MeterSlot*>& meters, HostReport& report, const StopSignal& stop,
             bool* stopped) {
  // The simulated line keeps the line's pace and framing, as a real one would.
  std::vector<std::string> args = {
      "--baud",      std::to_string(line.baud),
      "--parity",    line.parity == 'E' ? "even" : line.parity == 'O' ? "odd" : "none",
      "--stop-bits", std::to_string(line.stop_bits)};
  auto files = std::make_unique<SimulatedLineFiles>();
  std::string error;
  if (!files->prepare(&error)) return fail(kExitFailed, error);
  if (run.gateway_of_one) {
    args.insert(args.end(), {"--slave", std::to_string(meters.front()->settings.slave)});
    if (!line.meters.front().scenario.empty()) {
      args.insert(args.end(), {"--scenario", line.meters.front().scenario});
    }
  } else {
    // Each meter at the address the gateway file gives it; without a scenario, all zero.
    for (const MeterConfig& m : line.meters) {
      args.insert(args.end(), {"--meter", std::to_string(m.slave) +
                                              (m.scenario.empty() ? "" : "=" + m.scenario)});
    }
  }
  // A Modbus TCP line is served over Modbus TCP on a loopback port; RTU over TCP reaches a
  // serial line through its server, so its simulator is a serial line.
  const bool modbus_tcp = line.network.kind == LineKind::modbus_tcp;
  if (modbus_tcp) {
    args.insert(args.end(), {"--tcp", "0"});
  } else {
    args.insert(args.end(), {"--link", files->link()});
  }
  auto sim = std::make_unique<SimProcess>();
  const std::string program = run.simulator.empty() ? default_simulator_path() : run.simulator;
  std::string port;
  if (!sim->start(program, args, kSimStartMs, &port, &error, &stop)) {
    *stopped = sim->stopped();
    if (*stopped) return 0;  // stopped before there was anything to do
    // A scenario the simulator refused is a bad input like a bad settings member.
    const bool refused = sim->early_exit_status() == kExitUsage;
    return fail(refused ? kExitUsage : kExitFailed, "simulator: " + error);
  }
  Event note;
  note.kind = EventKind::note;
  note.line = line.name;
  note.reason = run.gateway_of_one ? "simulated meter on " + port
                                   : "simulated line " + line.name + " on " + port;
  report.deliver(note);
  line.device = port;
  line.network = NetworkAddress{};
  if (modbus_tcp && !parse_line_address(port, &line.network, &error)) {
    return fail(kExitFailed, "simulator: " + error);
  }
  parts.simulators.push_back(std::move(sim));
  parts.simulated_lines.push_back(std::move(files));
  return 0;
}

// What the grid of --show stands for: the meter, its state and the round its values are
// from, so that values of a restore are never taken for a round's.
std::string grid_heading(const MeterSlot& m, bool has_values) {
  std::string h = "meter " + std::to_string(m.data_id) + " on " + m.line + ": " +
                  meter_state_name(m.health.state());
  if (m.completed > 0) {
    h += ", values of round " + std::to_string(m.values_round) + " at " + iso8601(m.values_time);
  } else if (has_values) {
    h += ", no round completed: values restored from the history";
  } else {
    h += ", no round completed: no values";
  }
  return h;
}

// The first line whose thread has been in one step past its bound, named for the service
// status; empty while every line makes progress.
std::string stuck_line(const std::vector<std::unique_ptr<LineScheduler>>& schedulers) {
  const auto now = LineHeartbeat::Clock::now();
  for (const auto& s : schedulers) {
    const LineHeartbeat& h = s->heartbeat();
    if (h.healthy(now)) continue;
    return "line " + s->name() + ": one step has taken " + std::to_string(h.busy_for(now).count()) +
           " ms (at most " + std::to_string(h.bound().count()) + " ms expected)";
  }
  return std::string();
}

// After the run: records that never reached the database make the run a failure.
int history_outcome(const HistoryWriter& history) {
  const HistoryStats s = history.stats();
  if (s.dropped == 0 && s.queued == 0) return 0;
  return fail(kExitFailed, "history: " + std::to_string(s.dropped + s.queued) +
                               " records were not stored (" + std::to_string(s.dropped) +
                               " dropped from the full queue, " + std::to_string(s.queued) +
                               " still unstored at the end" +
                               (s.last_error.empty() ? "" : ": " + s.last_error) + ")");
}

// The line of a gateway of one, from the settings its device took.
void line_of_one(LineConfig* line, const ModbusSettings& s, const std::string& port) {
  line->device = port.empty() ? s.port : port;
  line->baud = s.baud;
  line->parity = s.parity;
  line->stop_bits = s.stop_bits;
  line->turnaround_ms = s.pause_ms;
  line->response_timeout_ms = s.response_timeout_ms;
  line->retries = s.retries;
  line->byte_timeout_ms = s.byte_timeout_ms;
}

SerialConfig serial_config(const LineConfig& line) {
  SerialConfig c(line.device, line.baud, line.parity, line.stop_bits);
  c.byte_timeout_ms = line.byte_timeout_ms;
  c.exclusive = line.exclusive;
  c.rs485.enabled = line.rs485;
  c.rs485.delay_before_send_ms = line.rs485_delay_before_ms;
  c.rs485.delay_after_send_ms = line.rs485_delay_after_ms;
  return c;
}

// The line's link: a serial port, or a connection to a device server or a Modbus TCP peer.
std::unique_ptr<Transport> make_link(const LineConfig& line) {
  if (line.network.kind == LineKind::serial)
    return std::make_unique<SerialPort>(serial_config(line));
  TcpConfig c;
  c.address = line.network;
  c.connect_timeout_ms = line.connect_timeout_ms;
  c.byte_timeout_ms = line.byte_timeout_ms;
  if (line.network.kind == LineKind::rtu_over_tcp) return std::make_unique<RtuOverTcpTransport>(c);
  return std::make_unique<ModbusTcpTransport>(c);
}

// The outputs' view of the meters, with what the gateway file allows each.
std::vector<PublishedMeter> published_meters(const GatewayConfig& config) {
  std::vector<PublishedMeter> out;
  for (const LineConfig& line : config.lines) {
    for (const MeterConfig& m : line.meters) {
      out.push_back(
          {m.data_id, line.name, "halvik_presk_qm412c", m.allow_writes, m.slave, m.interval_ms});
    }
  }
  return out;
}

// A write from an output joins the meter's writes, run after its next round.
constexpr std::size_t kMaxWaitingWrites = 16;
bool submit_write(const std::vector<std::unique_ptr<MeterSlot>>& meters, std::uint32_t data_id,
                  const WriteCommand& command, std::string* reason) {
  for (const auto& m : meters) {
    if (m->data_id != data_id) continue;
    std::lock_guard<std::mutex> lock(m->writes_mutex);
    if (m->writes.size() >= kMaxWaitingWrites) {
      *reason = std::to_string(kMaxWaitingWrites) + " writes already wait for this meter";
      return false;
    }
    m->writes.push_back(command);
    return true;
  }
  *reason = "no meter with data id " + std::to_string(data_id);
  return false;
}

}  // namespace

int run_gateway(GatewayConfig config, const GatewayRun& run, HostReport& report,
                const std::atomic<bool>& signalled, StopSignal& stop) {
  Parts parts;
  std::string error;
  const std::string plugin = run.plugin.empty() ? default_plugin_path() : run.plugin;
  if (!parts.plugin.load(plugin, &error)) return fail(kExitFailed, error);
  parts.bus.attach_inline(&report);

  std::vector<std::vector<MeterSlot*>> by_line(config.lines.size());
  for (std::size_t l = 0; l < config.lines.size(); ++l) {
    LineConfig& line = config.lines[l];
    for (MeterConfig& m : line.meters) {
      parts.meters.push_back(std::make_unique<MeterSlot>(backoff_of(line, run.gateway_of_one)));
      MeterSlot* slot = parts.meters.back().get();
      const int status =
          make_meter(parts, line, m, run.gateway_of_one, !run.history.empty(), slot, plugin);
      if (status != 0) return status;
      // The device has taken what it needs: the settings tree goes once no meter holds it.
      m.settings.reset();
      by_line[l].push_back(slot);
    }
    if (run.gateway_of_one) line_of_one(&line, by_line[l].front()->settings, line.device);
  }
  MeterSlot* target = parts.meters.front().get();
  if (run.target_set) {
    target = nullptr;
    for (const auto& m : parts.meters) {
      if (m->data_id == run.target) target = m.get();
    }
    if (target == nullptr && (!run.writes.empty() || run.export_text)) {
      return fail(kExitUsage, "--data-id " + std::to_string(run.target) + ": no such meter");
    }
  }
  if (target != nullptr) target->writes.assign(run.writes.begin(), run.writes.end());
  if (!parts.outputs.prepare(config, &error)) return fail(kExitUsage, error);
  if (run.check_only) {
    std::printf("good: %zu line%s, %zu meter%s\n", config.lines.size(),
                config.lines.size() == 1 ? "" : "s", parts.meters.size(),
                parts.meters.size() == 1 ? "" : "s");
    return 0;
  }
  // The history file is opened (or created) only once every meter's settings are taken.
  if (!run.history.empty()) {
    HistoryOpenNote note;
    if (!parts.history.open(run.history, config.history, &note, &error)) {
      return fail(kExitFailed, "history: " + error);
    }
    if (!note.moved_to.empty()) report.history_moved(run.history, note.moved_to, note.reason);
  }
  // Outputs see every event, the restored ones included.
  if (!parts.outputs.start(
          config, published_meters(config),
          [&parts](std::uint32_t id, const WriteCommand& w, std::string* why) {
            return submit_write(parts.meters, id, w, why);
          },
          parts.bus, [&parts] { return history_metrics_text(parts.history.stats()); }, run.history,
          &error)) {
    return fail(kExitFailed, error);
  }
  for (const auto& m : parts.meters) restore(parts, *m);

  for (std::size_t l = 0; l < config.lines.size(); ++l) {
    if (!run.simulate) continue;
    bool stopped = false;
    const int status = simulate(parts, run, config.lines[l], by_line[l], report, stop, &stopped);
    if (status != 0 || stopped) return status;
  }
  parts.history_events = std::make_unique<HistoryEvents>(report);
  parts.history.start(parts.history_events.get());
  RunControl control(run.rounds, run.max_failures, parts.meters.size(), stop);
  for (std::size_t l = 0; l < config.lines.size(); ++l) {
    const LineConfig& line = config.lines[l];
    parts.links.push_back(make_link(line));
    Transport& link = *parts.links.back();
    link.watch_stop(&control.signal());
    // A gateway of one has nothing to serve without its line; a gateway keeps trying.
    if (!link.open() && run.gateway_of_one)
      return fail(kExitFailed, "line: " + link.last_result().detail);
    for (MeterSlot* m : by_line[l]) m->controller->set_line(&link);
    parts.schedulers.push_back(
        std::make_unique<LineScheduler>(line, by_line[l], link, parts.bus, control));
  }
  for (const auto& s : parts.schedulers) s->start();
  ServiceNotifier service;
  service.ready();
  std::string simulator_end;
  while (!control.stopped()) {
    service.tick(stuck_line(parts.schedulers));
    if (signalled.load() || stop.raised()) control.request_stop();
    // Without its simulator a line is dead for good: the run has failed.
    for (const auto& sim : parts.simulators) {
      if (simulator_end.empty() && !sim->running(&simulator_end)) control.request_stop();
    }
    control.wait_ms(kSignalPollMs);
  }
  service.stopping();
  for (const auto& s : parts.schedulers) s->join();

  for (const auto& m : parts.meters) {
    if (report.output_lost()) break;
    if (run.show) {
      const std::vector<unsigned char> record = m->sink->latest_record();
      const auto values = record_values(record.data(), record.size(), {});
      report.values_grid(grid_heading(*m, values != nullptr), values.get());
    }
    if (run.export_text && m.get() == target)
      report.export_text(m->data_id, snapshot_text(*m->device));
  }
  parts.outputs.stop();
  parts.bus.close();
  for (const auto& link : parts.links) link->close();
  for (const auto& sim : parts.simulators) sim->stop();
  parts.history.stop();
  const int history_status = history_outcome(parts.history);
  parts.meters.clear();
  parts.plugin.unload();
  if (!simulator_end.empty()) return fail(kExitFailed, "simulator ended (" + simulator_end + ")");
  return control.gave_up() ? kExitFailed : history_status;
}
