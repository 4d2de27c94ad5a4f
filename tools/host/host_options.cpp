/*
 * Turns the command line into a HostOptions by way of one table, kOptions, which also supplies the
 * help text. parse_host_options() looks up each argument by its exact name, takes the next
 * argument as the value if the entry asks for one, and lets the entry's apply function check and
 * store it. Rules between options are tested after the loop, so the order on the command line does
 * not matter to them. effective_max_failures() works out a limit that depends on two options and
 * is meant for the finished result.
 */
#include "host_options.h"

#include <cstdio>
#include <cstring>

#include "history_store.h"
#include "option_number.h"

namespace {

using Apply = bool (*)(HostOptions&, const char* value, std::string* error);

// A non-null arg makes the parser consume the following argument. The fallback is text for the
// help and sets nothing, so it has to be kept in step with the real default by hand.
struct OptionSpec {
  const char* name;
  const char* arg;  // nullptr: a flag
  const char* fallback;
  const char* help;
  Apply apply;
};

// Returns true so that a flag's apply function can be a single return statement.
bool set_flag(bool* flag) {
  *flag = true;
  return true;
}

// The range goes into the message as well as the check: a refused value x for --rounds reads
// "--rounds: x is not a whole number from 0 to 1073741824".
template <typename Int>
bool set_number(const char* name, const char* v, long long lo, long long hi, Int* out,
                std::string* error) {
  if (option_number(v, lo, hi, out)) return true;
  *error = std::string(name) + ": " + v + " is not a whole number from " + std::to_string(lo) +
           " to " + std::to_string(hi);
  return false;
}

// Stores the padded form, so 2024-05-01 becomes 2024-05-01 00:00:00. The same day given to both
// --from and --to therefore yields equal bounds, which the parser refuses; a full day needs the
// next day as --to.
bool time_option(const char* name, const char* v, std::string* out, std::string* error) {
  if (history_time_bound(v, out)) return true;
  *error = std::string(name) + ": expected YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS";
  return false;
}

// The order here is the order of the help. The lambdas capture nothing, which lets them convert to
// the plain Apply pointer, and "return o.port = v, true" assigns first and then returns true. An
// apply function that returns false may leave the error empty, and the parser then words a general
// one.
const OptionSpec kOptions[] = {
    {"--settings", "FILE", "none: every member at its default",
     "the device's JSON settings: \"appSetting\", \"thresholdSetting\" and the host's \"modbus\"",
     [](HostOptions& o, const char* v, std::string*) { return o.settings = v, true; }},
    {"--port", "DEVICE", "the settings' modbus.port, /dev/ttyS0", "the meter's serial device",
     [](HostOptions& o, const char* v, std::string*) { return o.port = v, true; }},
    {"--simulate", nullptr, "off",
     "start qm412c-sim on a pseudo-terminal and poll it through the serial transport",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.simulate); }},
    {"--scenario", "FILE", "the simulator's all-zero meter", "the simulator's scenario",
     [](HostOptions& o, const char* v, std::string*) { return o.scenario = v, true; }},
    {"--simulator", "PROGRAM", "qm412c-sim beside this program", "the simulator to start",
     [](HostOptions& o, const char* v, std::string*) { return o.simulator = v, true; }},
    {"--rounds", "N", "0: until SIGINT, SIGTERM or SIGHUP", "stop after N completed rounds",
     [](HostOptions& o, const char* v, std::string* e) {
       // 1LL << 30 is 1073741824, which fits a signed 32-bit integer.
       return set_number("--rounds", v, 0, 1LL << 30, &o.rounds, e);
     }},
    {"--max-failures", "N", "10 with --rounds, else 0: never",
     "give up (exit status 1) after N failed rounds in a row, so that a silent meter cannot hold "
     "a scripted run for ever",
     [](HostOptions& o, const char* v, std::string* e) {
       // Zero is accepted but a negative number is not, which leaves negative values free to mean
       // "not given" in effective_max_failures().
       return set_number("--max-failures", v, 0, 1LL << 30, &o.max_failures, e);
     }},
    {"--show", nullptr, "off",
     "at the end, each meter's latest values as a grid (one row per quantity, one column per "
     "circuit) under its state and the round they are from",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.show); }},
    {"--json", nullptr, "off",
     "JSON lines on standard output instead of text; the plug-in's lines go to standard error",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.json); }},
    {"--export", nullptr, "off", "print command 801's snapshot text after the last round",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.export_text); }},
    {"--write", "ADDR=VALUE|ADDR=V1,V2,...", "none",
     "after the first round, write one register (206) or several (210) and report the outcome; "
     "may be repeated",
     [](HostOptions& o, const char* v, std::string* error) {
       // Parsing into a local first means a bad value adds nothing to the list; each repeated
       // --write appends one more command.
       WriteCommand w;
       if (!parse_write_command(v, &w, error)) return false;
       o.writes.push_back(std::move(w));
       return true;
     }},
    {"--history", "FILE", "none: no history",
     "store every history record in this SQLite file and restore the newest at start",
     [](HostOptions& o, const char* v, std::string*) { return o.history = v, true; }},
    {"--dump-history", nullptr, "off",
     "list the records stored in --history FILE and exit (with --data-id: that meter's only)",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.dump_history); }},
    {"--from", "TIME", "the first record",
     "with --dump-history: records stored at TIME or later (YYYY-MM-DD[ HH:MM[:SS]])",
     [](HostOptions& o, const char* v, std::string* error) {
       return time_option("--from", v, &o.dump_from, error);
     }},
    {"--to", "TIME", "the last record", "with --dump-history: records stored before TIME",
     [](HostOptions& o, const char* v, std::string* error) {
       return time_option("--to", v, &o.dump_to, error);
     }},
    {"--data-id", "N", "1", "the data id the host gives the device",
     [](HostOptions& o, const char* v, std::string* e) {
       // Records that the option was present, since an explicit --data-id 1 could not otherwise be
       // told from the default of 1.
       o.data_id_given = true;
       // The upper bound is 4294967295, the largest unsigned 32-bit value.
       return set_number("--data-id", v, 0, 0xFFFFFFFFLL, &o.data_id, e);
     }},
    {"--gateway", "FILE", "none: one meter from --settings and --port",
     "the gateway file: its lines and the meters on each (--data-id names the meter that "
     "--write and --export address)",
     [](HostOptions& o, const char* v, std::string*) { return o.gateway = v, !o.gateway.empty(); }},
    {"--check-config", nullptr, "off",
     "check the gateway file (or the settings) and every meter's settings, then exit: 0 when "
     "they are good, 2 naming the bad member",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.check_config); }},
    {"--plugin", "FILE", "the plug-in of this build, else the installed one", "the plug-in to load",
     [](HostOptions& o, const char* v, std::string* e) {
       // An empty path would quietly load the default plug-in instead.
       if (*v == '\0') *e = "--plugin needs a file, not an empty path";
       return o.plugin = v, *v != '\0';
     }},
    {"--help", nullptr, "", "this text",
     [](HostOptions& o, const char*, std::string*) { return set_flag(&o.help); }},
};

}  // namespace

// A given limit wins, even zero: --rounds 5 alone yields 10, --rounds 5 --max-failures 0 yields 0,
// and neither option yields 0.
long effective_max_failures(const HostOptions& o) {
  if (o.max_failures >= 0) return o.max_failures;
  return o.rounds > 0 ? 10 : 0;
}

// Writes into *out as it goes, so after a failure the options before the bad one are already set
// and the result should not be used. For single values a later repeat replaces the earlier one.
// --help just sets its flag and parsing goes on, so an unknown option after it is still an error.
bool parse_host_options(int argc, char** argv, HostOptions* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const OptionSpec* found = nullptr;
    for (const OptionSpec& o : kOptions) {
      // The whole argument has to match, so "--port=X" is an unknown option.
      if (std::strcmp(argv[i], o.name) == 0) found = &o;
    }
    if (found == nullptr) {
      *error = std::string("unknown option ") + argv[i] + " (see --help)";
      return false;
    }
    const char* value = "";
    if (found->arg != nullptr) {
      if (i + 1 >= argc) {
        *error = std::string(found->name) + " needs " + found->arg;
        return false;
      }
      // The value is taken as it stands, even if it looks like an option: "--port --json" sets the
      // port to "--json".
      value = argv[++i];
    }
    // Clearing first ensures that text found after a refusal comes from this option; an empty
    // --gateway value leaves none and gets the general message below.
    error->clear();
    if (!found->apply(*out, value, error)) {
      if (error->empty()) *error = std::string(found->name) + ": bad value " + value;
      return false;
    }
  }
  // These checks test for empty strings, so an option given an empty value counts as not given.
  if (out->simulate && !out->port.empty()) {
    *error = "--simulate and --port exclude each other";
    return false;
  }
  // --simulate is not in this list and may be combined with --gateway.
  if (!out->gateway.empty() &&
      (!out->settings.empty() || !out->port.empty() || !out->scenario.empty())) {
    *error = "--gateway names the lines and meters: --settings, --port and --scenario go in it";
    return false;
  }
  if (out->dump_history && out->history.empty()) {
    *error = "--dump-history needs --history FILE";
    return false;
  }
  if ((!out->dump_from.empty() || !out->dump_to.empty()) && !out->dump_history) {
    *error = "--from and --to need --dump-history";
    return false;
  }
  // Both in the stored form, which orders as text; --to is not included.
  if (!out->dump_from.empty() && !out->dump_to.empty() && out->dump_from >= out->dump_to) {
    *error = "--from " + out->dump_from + " is not before --to " + out->dump_to +
             ": no record could be listed";
    return false;
  }
  return true;
}

void print_host_help(std::FILE* out) {
  std::fprintf(out,
               "usage: qm412c-host [OPTION]...\n"
               "Loads the plug-in as the gateway does and polls a meter with it.\n"
               "Exit status: 0 done, 1 the plug-in, line, simulator or history failed, 2 a bad\n"
               "option or settings member (named in the message).\n\n");
  for (const OptionSpec& o : kOptions) {
    const std::string left =
        std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : "");
    std::fprintf(out, "  %s\n      %s", left.c_str(), o.help);
    // An empty fallback, as --help has, leaves out the default note.
    if (o.fallback[0] != '\0') std::fprintf(out, " (default: %s)", o.fallback);
    std::fprintf(out, "\n");
  }
}
