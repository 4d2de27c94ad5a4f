#pragma once
// The bench host's command line: one table of options, their defaults and help texts.
#include <cstdio>
#include <string>
#include <vector>

#include "write_command.h"

struct HostOptions {
  std::string plugin;    // default: the plug-in the build produced, else the installed one
  std::string settings;  // none: every member at its default
  std::string port;      // none: the settings' "modbus.port"
  bool simulate = false;
  std::string simulator;  // default: qm412c-sim beside this program
  std::string scenario;   // none: the simulator's all-zero meter
  long rounds = 0;        // 0: until interrupted
  long max_failures =
      -1;  // failed rounds in a row before giving up; -1: 10 with --rounds, else never
  bool show = false;
  bool json = false;
  bool export_text = false;
  std::vector<WriteCommand> writes;
  std::string history;
  bool dump_history = false;
  std::string dump_from;  // stored form; empty: from the first record
  std::string dump_to;    // stored form, not included; empty: to the last
  unsigned data_id = 1;
  bool data_id_given = false;  // a dump lists this data id only; a gateway's writes go to it
  std::string gateway;         // the gateway file; none: a gateway of one from the options above
  bool check_config = false;
  bool help = false;
};

// Failed rounds in a row after which the host gives up; 0: never.
long effective_max_failures(const HostOptions& o);

// Parses argv; on a usage error returns false with the message in `error`.
bool parse_host_options(int argc, char** argv, HostOptions* out, std::string* error);
void print_host_help(std::FILE* out);
