// qm412c-sim: QM412C meters on one line, a pseudo-terminal or a serial device, for the
// host and the end-to-end tests. Each slave serves the default read plan from its JSON
// scenario and answers register writes; faults from the scenario disturb chosen replies or
// take the whole line away for a while.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "json_file.h"
#include "option_number.h"
#include "sim_line.h"
#include "sim_server.h"
#include "sim_tcp_server.h"

namespace {

// Set by the signal handler and passed to both serve calls, in TCP and in line mode, as the
// request to stop. No code here clears it again.
std::atomic<bool> g_stop{false};

// Does nothing but store to the atomic: the handler may interrupt a thread inside malloc or stdio,
// so printing or cleaning up here could deadlock. The cleanup happens after serve returns.
void on_signal(int) {
  g_stop.store(true);
}

// --meter SLAVE[=FILE]: a meter pinned to its address.
struct PinnedMeter {
  int slave = 0;
  std::string scenario;  // empty: all values 0, no faults
};

// The initial values are what applies when an option is absent. The handlers in kOptions overwrite
// them from left to right, so for a repeated option the last value wins, except that --scenario
// and --meter collect every occurrence.
struct SimOptions {
  std::vector<std::string> scenarios;
  std::vector<PinnedMeter> pinned;
  std::string port;
  std::string link;
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  int slave = 0;      // 0: the scenario's
  int tcp_port = -1;  // >= 0: serve Modbus TCP on this loopback port (0: a free one)
  sim::Pace pace = sim::Pace::frame;
  int burst_ms = 0;
  bool verbose = false;
  bool help = false;
};

using Apply = bool (*)(SimOptions&, const char*);

// One row drives both parse_args and print_help. The handler returns false for a bad value and
// leaves the message to parse_args; it must capture nothing, or it would not convert to the plain
// function pointer Apply.
struct SimOption {
  const char* name;
  const char* arg;  // nullptr: a flag
  // Text for the help only. The default that takes effect is the initial value in SimOptions or
  // the handling in load_meters, so a change there has to be repeated here.
  const char* fallback;
  const char* help;
  Apply apply;
};

// The short handlers use the comma operator: the assignment runs first, then true becomes the
// result.
const SimOption kOptions[] = {
    {"--scenario", "FILE", "one meter, all values 0, no faults",
     "a meter's scenario, or {\"meters\": [...]}; repeat for more",
     [](SimOptions& o, const char* v) { return o.scenarios.emplace_back(v), true; }},
    {"--meter", "SLAVE[=FILE]", "none",
     "a meter at SLAVE, from a one-meter scenario whose \"slave\" it overrides; repeat for more",
     [](SimOptions& o, const char* v) {
       const std::string text = v;
       // "3=a.json" has eq 1 and gives slave 3 with scenario "a.json". For "3" eq is npos, so
       // substr(0, eq) is the whole text and the scenario stays empty. "3=" is refused below,
       // since an empty name would otherwise pass for a meter without a file.
       const std::size_t eq = text.find('=');
       PinnedMeter m;
       if (eq != std::string::npos) m.scenario = text.substr(eq + 1);
       if (!option_number(text.substr(0, eq).c_str(), 1, 247, &m.slave) ||
           (eq != std::string::npos && m.scenario.empty())) {
         return false;
       }
       o.pinned.push_back(m);
       return true;
     }},
    {"--port", "DEVICE", "a new pseudo-terminal", "serve on this serial device instead",
     [](SimOptions& o, const char* v) { return o.port = v, true; }},
    {"--tcp", "PORT", "off: a serial line",
     "serve Modbus TCP on 127.0.0.1:PORT instead (0: a free port), printing tcp://127.0.0.1:PORT",
     [](SimOptions& o, const char* v) { return option_number(v, 0, 65535, &o.tcp_port); }},
    {"--link", "PATH", "none", "keep this symbolic link pointing at the pseudo-terminal",
     [](SimOptions& o, const char* v) { return o.link = v, *v != '\0'; }},
    {"--baud", "N", "9600", "line speed: of --port, or the pseudo-terminal's pace",
     [](SimOptions& o, const char* v) { return option_number(v, 1200, 115200, &o.baud); }},
    {"--parity", "none|even|odd", "none", "parity, as --baud",
     [](SimOptions& o, const char* v) {
       const std::string p = v;
       // The letters are those modbus_new_rtu takes. '?' marks an unknown word; it does reach the
       // options, but the false returned with it ends the program.
       o.parity = p == "none" ? 'N' : p == "even" ? 'E' : p == "odd" ? 'O' : '?';
       return o.parity != '?';
     }},
    {"--stop-bits", "1|2", "1", "stop bits, as --baud",
     [](SimOptions& o, const char* v) { return option_number(v, 1, 2, &o.stop_bits); }},
    {"--pace", "frame|byte|off", "frame",
     "time on the wire: replies whole when their last byte is in, or byte by byte",
     [](SimOptions& o, const char* v) {
       const std::string p = v;
       // The first entry spells out its std::pair so that the element type can be deduced and the
       // others can be bare braces.
       for (const auto& [name, pace] : {std::pair{"frame", sim::Pace::frame},
                                        {"byte", sim::Pace::byte},
                                        {"off", sim::Pace::off}}) {
         if (p == name) return o.pace = pace, true;
       }
       return false;
     }},
    {"--burst-ms", "N", "0: off", "reply bytes handed over every N ms, as by a USB adapter",
     [](SimOptions& o, const char* v) { return option_number(v, 0, 1000, &o.burst_ms); }},
    {"--slave", "N", "the scenario's \"slave\", else 1", "slave address of a single meter",
     [](SimOptions& o, const char* v) { return option_number(v, 1, 247, &o.slave); }},
    {"--verbose", nullptr, "off", "log rounds and injected faults on standard error",
     [](SimOptions& o, const char*) { return o.verbose = true, true; }},
    {"--help", nullptr, "", "this text",
     [](SimOptions& o, const char*) { return o.help = true, true; }},
};

void print_help() {
  std::printf(
      "usage: qm412c-sim [OPTION]...\n"
      "Simulated meters on one line, one per slave address; a request to an address no\n"
      "meter has gets no answer. Without --port it opens a pseudo-terminal and prints the\n"
      "path to open (the --link, else the pseudo-terminal) on standard output, alone on the\n"
      "first line, and again each time the line comes back after a \"vanish\" fault.\n\n");
  for (const SimOption& o : kOptions) {
    std::string left = std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : "");
    std::printf("  %-26s %s", left.c_str(), o.help);
    // An empty fallback, as for --help, prints no default at all.
    if (o.fallback[0] != '\0') std::printf(" (default: %s)", o.fallback);
    std::printf("\n");
  }
}

// 0: go on, else the exit status.
int parse_args(int argc, char** argv, SimOptions* out) {
  for (int i = 1; i < argc; ++i) {
    const SimOption* found = nullptr;
    // Names must match whole, so a value has to be the next argument: "--baud=9600" is an unknown
    // option.
    for (const SimOption& o : kOptions) {
      if (std::strcmp(argv[i], o.name) == 0) found = &o;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "qm412c-sim: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
    // A flag's handler is passed this empty string and ignores it; it also keeps the error message
    // below from printing a null pointer.
    const char* value = "";
    if (found->arg != nullptr) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qm412c-sim: %s needs %s\n", found->name, found->arg);
        return 2;
      }
      value = argv[++i];
    }
    if (!found->apply(*out, value)) {
      std::fprintf(stderr, "qm412c-sim: %s: bad value %s\n", found->name, value);
      return 2;
    }
  }
  return 0;
}

// Appends to what is already in *out, so several files can add up. After a failure *out may hold
// some of the file's meters; the callers then give up altogether.
bool load_scenario(const std::string& path, std::vector<sim::Scenario>* out, std::string* error) {
  Json::Value root;
  if (!read_json_file(path, &root, error)) return false;
  if (!sim::parse_meters(root, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Every meter of every file, each slave once; where each came from, for messages.
bool load_meters(const SimOptions& options, std::vector<sim::Scenario>* meters,
                 std::string* error) {
  // Runs parallel to *meters: origin[i] says where the address of meter i was given. Whatever
  // appends to one must append to the other, or the messages below name the wrong source or index
  // past the end.
  std::vector<std::string> origin;
  for (const std::string& path : options.scenarios) {
    const std::size_t before = meters->size();
    if (!load_scenario(path, meters, error)) return false;
    // Only a file that gave several meters gets an index in its messages: the second one of a.json
    // is "a.json: meters[1].slave", while a lone meter is just "a.json: slave".
    const bool list = meters->size() - before > 1;
    for (std::size_t i = before; i < meters->size(); ++i) {
      origin.push_back(path + ": " +
                       (list ? "meters[" + std::to_string(i - before) + "]." : std::string()) +
                       "slave");
    }
  }
  for (const PinnedMeter& pin : options.pinned) {
    const std::string where = "--meter " + std::to_string(pin.slave);
    // Starts with one default meter, which is what a --meter without a file uses. With a file it
    // is cleared first, so that the count checked below is the file's alone.
    std::vector<sim::Scenario> one(1);
    if (!pin.scenario.empty()) {
      one.clear();
      if (!load_scenario(pin.scenario, &one, error)) return false;
      if (one.size() != 1) {
        *error = where + "=" + pin.scenario + ": holds " + std::to_string(one.size()) +
                 " meters, give one";
        return false;
      }
    }
    // Set after loading, so the address on the command line wins over the one in the file.
    one.front().slave = pin.slave;
    meters->push_back(std::move(one.front()));
    origin.push_back(where);
  }
  // Reached with neither --scenario nor --meter: the line still gets one meter.
  if (meters->empty()) {
    meters->emplace_back();
    origin.emplace_back("the default meter's slave");
  }
  // Counts the meters from all sources, so --slave also applies to a single --meter: "--meter 3
  // --slave 5" ends up at address 5.
  if (options.slave != 0) {
    if (meters->size() > 1) {
      *error = "--slave: gives the address of a single meter, but there are " +
               std::to_string(meters->size());
      return false;
    }
    meters->front().slave = options.slave;
  }
  // Compared only now that --meter and --slave have had their say, so it is the final addresses
  // that must differ. Each meter is held against the earlier ones, and the message names the later
  // one first.
  for (std::size_t i = 0; i < meters->size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if ((*meters)[i].slave == (*meters)[j].slave) {
        *error = origin[i] + ": " + std::to_string((*meters)[i].slave) + " is also " + origin[j];
        return false;
      }
    }
  }
  // The port test sits in the loop condition: without --port there is nothing to check and the
  // loop does not run.
  for (std::size_t i = 0; i < meters->size() && !options.port.empty(); ++i) {
    for (const sim::Fault& f : (*meters)[i].faults) {
      if (f.kind == sim::FaultKind::vanish) {
        *error = origin[i] + " " + std::to_string((*meters)[i].slave) +
                 ": a \"vanish\" fault needs the simulator's own pseudo-terminal, not --port";
        return false;
      }
    }
  }
  return true;
}

// Consumes the scenarios and writes their addresses to *slaves as "1, 2, 3" for the start message.
// As the vector grows it relocates meters with SimMeter's move constructor, copying being deleted.
std::vector<sim::SimMeter> make_meters(std::vector<sim::Scenario> scenarios, bool verbose,
                                       std::string* slaves) {
  std::vector<sim::SimMeter> meters;
  for (sim::Scenario& s : scenarios) {
    *slaves += (slaves->empty() ? "" : ", ") + std::to_string(s.slave);
    meters.emplace_back(std::move(s), verbose);
  }
  return meters;
}

void report_rounds(const std::vector<sim::SimMeter>& meters) {
  for (const sim::SimMeter& m : meters) {
    std::fprintf(stderr, "qm412c-sim: slave %d: %d rounds served\n", m.slave(), m.rounds());
  }
}

// Exit status 0 once serving ends without an error, 1 when the server can't start or fails later.
int serve_tcp(const SimOptions& options, std::vector<sim::Scenario> scenarios) {
  std::string slaves;
  std::string error;
  // make_meters fills slaves while the server is being constructed, so slaves must be declared
  // before it and read after it. From here on the meters belong to the server, which is why the
  // rounds are reported from server.meters().
  sim::TcpServer server(make_meters(std::move(scenarios), options.verbose, &slaves),
                        options.verbose);
  // Has to come before the address is printed: with port 0 the number is known only once the
  // server has started.
  bool ok = server.start(options.tcp_port, &error);
  if (ok) {
    // The address to give the host, alone on the first line.
    std::printf("tcp://127.0.0.1:%d\n", server.port());
    // Into a pipe stdout is fully buffered, so without the flush a test waiting for the address
    // would not see it while the server runs.
    std::fflush(stdout);
    std::fprintf(stderr, "qm412c-sim: slave%s %s on Modbus TCP port %d\n",
                 server.meters().size() > 1 ? "s" : "", slaves.c_str(), server.port());
    ok = server.serve(g_stop, &error);
  }
  if (!ok) std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
  if (options.verbose) report_rounds(server.meters());
  return ok ? 0 : 1;
}

}  // namespace

// Exit status 2 stands for bad options or scenarios, found before any line or port is opened, and
// 1 for a failure while opening or serving.
int main(int argc, char** argv) {
  SimOptions options;
  if (const int status = parse_args(argc, argv, &options)) return status;
  // Looked at after all arguments are parsed, so a bad option next to --help is still reported as
  // an error.
  if (options.help) {
    print_help();
    return 0;
  }
  std::vector<sim::Scenario> scenarios;
  std::string error;
  if (!load_meters(options, &scenarios, &error)) {
    std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
    return 2;
  }
  if (!options.port.empty() && !options.link.empty()) {
    std::fprintf(stderr, "qm412c-sim: --link: only for the simulator's own pseudo-terminal\n");
    return 2;
  }

  struct sigaction sa {};
  // The flags stay zero: without SA_RESTART a signal makes a blocking call return with EINTR
  // instead of resuming, which lets a serving loop look at g_stop. The handlers are in place
  // before the line is opened, so an early signal is remembered.
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A write to a peer that has gone then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  if (options.tcp_port >= 0) {
    if (!options.port.empty() || !options.link.empty()) {
      std::fprintf(
          stderr,
          "qm412c-sim: --tcp: serves no serial line, --port and --link do not go with it\n");
      return 2;
    }
    return serve_tcp(options, std::move(scenarios));
  }

  // Declared before the server, so it is destroyed after it; its destructor takes away the link
  // and closes the descriptors on each return below.
  sim::SimLine line;
  const bool opened =
      options.port.empty()
          ? line.open_pty(options.link, &error)
          : line.open_device(options.port, options.baud, options.parity, options.stop_bits, &error);
  if (!opened) {
    std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
    return 1;
  }
  // A serial device keeps its own pace.
  sim::WireTiming wire = sim::WireTiming::at(options.baud, options.parity, options.stop_bits);
  // --pace therefore has no effect with --port: the hardware already spends the time of each byte,
  // and waiting here as well would count it twice. burst_ms applies to both kinds of line.
  wire.pace = line.is_pty() ? options.pace : sim::Pace::off;
  wire.burst_ms = options.burst_ms;

  std::string slaves;
  sim::LineServer server(make_meters(std::move(scenarios), options.verbose, &slaves), wire,
                         options.verbose);
  bool ok = server.start(&error);
  if (ok) {
    // Only a pseudo-terminal has a path the caller can't know beforehand. It is printed after
    // start has succeeded, and flushed for a reader on a pipe.
    if (line.is_pty()) {
      std::printf("%s\n", line.path().c_str());
      std::fflush(stdout);
    }
    std::fprintf(stderr, "qm412c-sim: slave%s %s on %s\n", scenarios.size() > 1 ? "s" : "",
                 slaves.c_str(), line.path().c_str());
    ok = server.serve(line, g_stop, &error);
  }
  if (!ok) std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
  if (options.verbose) report_rounds(server.meters());
  return ok ? 0 : 1;
}
