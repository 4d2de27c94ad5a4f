// qm412c-sim: a QM412C meter on a pseudo-terminal or a serial device, for the bench host
// and the end-to-end tests. It serves the default read plan from a JSON scenario and
// answers register writes; faults from the scenario disturb chosen replies.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "json_file.h"
#include "option_number.h"
#include "sim_server.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop.store(true);
}

struct SimOptions {
  std::string scenario;
  std::string port;
  int baud = 9600;
  char parity = 'N';
  int stop_bits = 1;
  int slave = 0;  // 0: the scenario's
  bool verbose = false;
  bool help = false;
};

using Apply = bool (*)(SimOptions&, const char*);

struct SimOption {
  const char* name;
  const char* arg;  // nullptr: a flag
  const char* fallback;
  const char* help;
  Apply apply;
};

const SimOption kOptions[] = {
    {"--scenario", "FILE", "all values 0, no faults", "the JSON scenario to serve",
     [](SimOptions& o, const char* v) { return o.scenario = v, true; }},
    {"--port", "DEVICE", "a new pseudo-terminal", "serve on this serial device instead",
     [](SimOptions& o, const char* v) { return o.port = v, true; }},
    {"--baud", "N", "9600", "line speed of --port",
     [](SimOptions& o, const char* v) { return option_number(v, 1200, 115200, &o.baud); }},
    {"--parity", "none|even|odd", "none", "parity of --port",
     [](SimOptions& o, const char* v) {
       const std::string p = v;
       o.parity = p == "none" ? 'N' : p == "even" ? 'E' : p == "odd" ? 'O' : '?';
       return o.parity != '?';
     }},
    {"--stop-bits", "1|2", "1", "stop bits of --port",
     [](SimOptions& o, const char* v) { return option_number(v, 1, 2, &o.stop_bits); }},
    {"--slave", "N", "the scenario's \"slave\", else 1", "slave address to answer",
     [](SimOptions& o, const char* v) { return option_number(v, 1, 247, &o.slave); }},
    {"--verbose", nullptr, "off", "log rounds and injected faults on standard error",
     [](SimOptions& o, const char*) { return o.verbose = true, true; }},
    {"--help", nullptr, "", "this text",
     [](SimOptions& o, const char*) { return o.help = true, true; }},
};

void print_help() {
  std::printf(
      "usage: qm412c-sim [OPTION]...\n"
      "A simulated meter. Without --port it opens a pseudo-terminal and prints the path to\n"
      "open on standard output, alone on the first line.\n\n");
  for (const SimOption& o : kOptions) {
    std::string left = std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : "");
    std::printf("  %-26s %s", left.c_str(), o.help);
    if (o.fallback[0] != '\0') std::printf(" (default: %s)", o.fallback);
    std::printf("\n");
  }
}

// 0: go on, else the exit status.
int parse_args(int argc, char** argv, SimOptions* out) {
  for (int i = 1; i < argc; ++i) {
    const SimOption* found = nullptr;
    for (const SimOption& o : kOptions) {
      if (std::strcmp(argv[i], o.name) == 0) found = &o;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "qm412c-sim: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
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

bool load_scenario(const std::string& path, sim::Scenario* out, std::string* error) {
  Json::Value root;
  if (!path.empty() && !read_json_file(path, &root, error)) return false;
  if (!sim::parse_scenario(root, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// A pseudo-terminal in raw mode. The simulator keeps the master for the line and holds
// the slave open too, so that the line never hangs up between two users of the path.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool open(std::string* error) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      *error = std::string("pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    const char* name = ::ptsname(master);
    if (name == nullptr) {
      *error = std::string("pseudo-terminal name: ") + std::strerror(errno);
      return false;
    }
    path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    // Raw at once: an echoing line would hand the meter its own replies.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  if (const int status = parse_args(argc, argv, &options)) return status;
  if (options.help) {
    print_help();
    return 0;
  }
  sim::Scenario scenario;
  std::string error;
  if (!load_scenario(options.scenario, &scenario, &error)) {
    std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
    return 2;
  }
  if (options.slave != 0) scenario.slave = options.slave;
  const int slave = scenario.slave;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Pty pty;
  modbus_t* line = nullptr;
  if (options.port.empty()) {
    if (!pty.open(&error)) {
      std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
      return 1;
    }
    line = modbus_new_rtu(pty.path.c_str(), options.baud, options.parity, 8, options.stop_bits);
    if (line != nullptr) modbus_set_socket(line, pty.master);
  } else {
    line = modbus_new_rtu(options.port.c_str(), options.baud, options.parity, 8, options.stop_bits);
    if (line != nullptr && modbus_connect(line) != 0) {
      std::fprintf(stderr, "qm412c-sim: %s: %s\n", options.port.c_str(), modbus_strerror(errno));
      modbus_free(line);
      return 1;
    }
  }
  if (line == nullptr) {
    std::fprintf(stderr, "qm412c-sim: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(line, slave);

  bool ok = false;
  {
    sim::MeterServer server(std::move(scenario), options.verbose);
    if (server.start(line, &error)) {
      if (options.port.empty()) {
        std::printf("%s\n", pty.path.c_str());
        std::fflush(stdout);
      }
      std::fprintf(stderr, "qm412c-sim: slave %d on %s\n", slave,
                   options.port.empty() ? pty.path.c_str() : options.port.c_str());
      ok = server.serve(g_stop, &error);
    }
    if (!ok) std::fprintf(stderr, "qm412c-sim: %s\n", error.c_str());
    if (options.verbose) std::fprintf(stderr, "qm412c-sim: %d rounds served\n", server.rounds());
  }
  if (options.port.empty()) {
    modbus_set_socket(line, -1);  // the pty closes itself
  } else {
    modbus_close(line);
  }
  modbus_free(line);
  return ok ? 0 : 1;
}
