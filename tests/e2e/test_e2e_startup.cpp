// Starting the host: a bad settings member or option is named and ends it with status 2
// before any line is opened; a broken plug-in ends it with status 1.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

TEST(E2eStartup, ABadSettingsMemberIsNamedWithStatusTwo) {
  // The settings are a std::string because the deeply nested case is assembled at run time; the
  // expected text can stay a literal.
  struct Case {
    std::string settings;
    const char* named;
  };
  // Each case breaks one thing, so the text found can only come from that fault. 1500 nested
  // arrays go far past the limit of 100 levels, and 18446744073709551615 is the largest unsigned
  // 64-bit number, which checks that an oversized integer is reported as a bad member.
  const Case cases[] = {
      {R"({"modbus": {"baud": "fast"}})", "modbus.baud"},
      {R"({"modbus": {"speed": 9600}})", "modbus.speed: unknown member"},
      {R"({"modbus": {"parity": "mark"}})", "modbus.parity"},
      {R"({"modbus": {"reads": [{"function": 3, "start": 4000}]}})", "modbus.reads[0].count"},
      {R"({"modbus": {"retries": 11}})", "modbus.retries"},
      {R"({"modbus": {"reads": [{"function": 4, "start": 4000, "count": 40}]}})",
       "modbus.reads: the device completes a round after exactly 6 reads"},
      {R"({"appSettings": {"b_mode": 5}})", "appSettings: unknown member"},
      {R"({"modbus": )", "not JSON"},
      {R"([1, 2])", "expected an object"},
      {"{\"appSetting\": " + std::string(1500, '[') + std::string(1500, ']') + "}",
       "settings.json: not JSON: nested deeper than 100 levels"},
      {R"({"modbus": {"slave": 18446744073709551615}})", "settings.json: modbus.slave"},
  };
  testing_support::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // --simulate too: the check comes first, so no simulator is ever started for it.
    const e2e::HostResult r = e2e::run_host(
        {"--simulate", "--rounds", "1", "--settings", e2e::write_file("settings.json", c.settings)},
        10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    // Without this check, a host that polled first and complained afterwards would pass as well.
    EXPECT_EQ(r.out.find("round 1"), std::string::npos);
  }
}

TEST(E2eStartup, ABadOptionIsNamedWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  // Several cases sit right at a limit. With 65535=1,2 the second value would land on register
  // 65536, and 1073741825 is one above the highest round count. A date alone means midnight and
  // 12:00 means 12:00:00, so the last case is an empty range, refused just like a reversed one.
  // Values with blanks around them, an empty list item or a prefix without digits are refused
  // whole, with the argument quoted as it was given.
  const Case cases[] = {
      {{"--rounds", "-1"}, "--rounds"},
      {{"--rounds"}, "--rounds needs N"},
      {{"--write", "4200"}, "--write 4200"},
      {{"--write", "4200=70000"}, "--write 4200=70000"},
      {{"--write", "4200=1,,2"}, "--write 4200=1,,2"},
      {{"--write", "4200= 5"}, "--write 4200= 5"},
      {{"--write", "4200=5 "}, "--write 4200=5 "},
      {{"--write", "4200=0x"}, "--write 4200=0x"},
      {{"--write", "4200=0o7"}, "--write 4200=0o7"},
      {{"--write", "65535=1,2"}, "--write 65535=1,2: past register 65535"},
      {{"--rounds", "1073741825"},
       "--rounds: 1073741825 is not a whole number from 0 to 1073741824"},
      {{"--plugin", ""}, "--plugin needs a file"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--simulate", "--port", "/dev/null"}, "--simulate and --port"},
      {{"--dump-history"}, "--dump-history needs --history"},
      {{"--history", "h.db", "--dump-history", "--from", "2030-01-01", "--to", "2020-01-01"},
       "--from 2030-01-01 00:00:00 is not before --to 2020-01-01 00:00:00"},
      {{"--history", "h.db", "--dump-history", "--from", "2026-05-01 12:00", "--to",
        "2026-05-01 12:00:00"},
       "--from 2026-05-01 12:00:00 is not before --to 2026-05-01 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const e2e::HostResult r = e2e::run_host(c.args, 10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

TEST(E2eStartup, AScenarioTheSimulatorRefusesIsNamedWithStatusTwo) {
  testing_support::ScratchDir dir;
  struct Case {
    const char* scenario;
    const char* named;
  };
  const Case cases[] = {
      {R"({"faults": [{"kind": "melt"}]})", "scenario.json: faults[0].kind"},
      // Once an abort of the simulator, which the host took for a start failure (status 1).
      {R"({"slave": 18446744073709551615})", "scenario.json: slave"},
  };
  // The fault lies in the simulator's input, yet the status checked is the host's own: a refused
  // scenario has to count as bad input, not as a failed start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const e2e::HostResult r = e2e::run_host(
        {"--simulate", "--scenario", e2e::write_file("scenario.json", c.scenario)}, 10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

// The file is checked before dlopen: a truncated copy once ended the host by SIGBUS.
TEST(E2eStartup, APlugInThatCannotBeLoadedEndsWithStatusOne) {
  testing_support::ScratchDir dir;
  std::ifstream in(QM412C_PLUGIN_PATH, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable plug-in would leave the string empty. The minimum size also keeps the cuts and
  // the patched offsets below inside the file, and size() - 1 from wrapping round.
  ASSERT_GT(whole.size(), 4096u);
  // Works on a fresh copy each time, so a case differs from the real plug-in in exactly one byte.
  auto patched = [&](std::size_t at, char byte) {
    std::string copy = whole;
    copy[at] = byte;
    return copy;
  };
  struct Case {
    std::string file;
    const char* named;
  };
  // The cases run from no ELF file at all to one that is nearly right. Cutting off a single last
  // byte must be noticed as much as cutting down to 2000 bytes. The class byte is set to the
  // opposite of the test's own word size, so that case is wrong on 32-bit and 64-bit builds alike.
  const Case cases[] = {
      {"not an ELF file" + std::string(100, '.'), "not an ELF file"},
      {"", "shorter than an ELF header"},
      {whole.substr(0, 2000), "outside the file"},
      {whole.substr(0, whole.size() - 1), "outside the file"},
      {patched(4, sizeof(void*) == 8 ? 1 : 2), "-bit ELF file"},  // EI_CLASS
      {patched(16, 2), "not a shared object (ELF type 2)"},       // e_type: ET_EXEC
      {patched(18, 0x7F), "built for ELF machine"},               // e_machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string plugin = e2e::write_file("broken.so", c.file);
    const e2e::HostResult r = e2e::run_host({"--plugin", plugin, "--simulate"}, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load broken.so: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

// The option list is written out here by hand, so a new option has to be added to it before its
// default is checked.
TEST(E2eStartup, HelpListsEveryOptionWithItsDefault) {
  const e2e::HostResult r = e2e::run_host({"--help"}, 10000);
  ASSERT_EQ(r.status, 0);
  for (const char* option :
       {"--settings", "--port", "--simulate", "--scenario", "--simulator", "--rounds", "--show",
        "--json", "--export", "--write", "--history", "--dump-history", "--data-id", "--plugin",
        "--max-failures", "--from", "--to", "--gateway", "--check-config"}) {
    // The blank or line end after the name is part of the search, otherwise --simulate would also
    // match the entry of --simulator. Options with an argument are followed by a blank, bare flags
    // may end their line.
    const std::size_t at = r.out.find(std::string("\n  ") + option + " ");
    const std::size_t flag_at = r.out.find(std::string("\n  ") + option + "\n");
    const std::size_t start = at != std::string::npos ? at : flag_at;
    ASSERT_NE(start, std::string::npos) << option;
    // The search starts one past the entry's own line break, or it would find the same entry
    // again. For the last option next is npos, and substr then simply runs to the end of the text.
    const std::size_t next = r.out.find("\n  -", start + 1);
    EXPECT_NE(r.out.substr(start, next - start).find("(default: "), std::string::npos) << option;
  }
}

// The options the README's table of the host's options names, in its first column.
std::set<std::string> readme_host_options() {
  std::ifstream in(std::string(QM412C_SOURCE_DIR) + "/README.md");
  std::set<std::string> names;
  bool in_table = false;
  // The group leaves out the backtick and ends at the first character that is no lower-case letter
  // or hyphen, so `--settings FILE` yields --settings.
  const std::regex option("`(--[a-z-]+)");
  for (std::string row; std::getline(in, row);) {
    // rfind with position 0 is a prefix test. There is no continue on a match, because the opening
    // row names an option itself.
    if (!in_table) in_table = row.rfind("| `--settings FILE`", 0) == 0;
    if (!in_table) continue;
    if (row.rfind("| `--", 0) != 0) break;
    // Cuts off the later columns, whose text may mention other options. The bar at the start of
    // the row isn't found, as no blank stands before it.
    const std::string first = row.substr(0, row.find(" | "));
    // A cell may name more than one option, so the loop goes through all its matches; the
    // default-constructed iterator marks the end.
    for (std::sregex_iterator i(first.begin(), first.end(), option), end; i != end; ++i) {
      names.insert((*i)[1]);
    }
  }
  return names;
}

TEST(E2eStartup, HelpAndTheReadmeTableNameTheSameOptions) {
  const e2e::HostResult r = e2e::run_host({"--help"}, 10000);
  ASSERT_EQ(r.status, 0);
  std::set<std::string> help;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // For a line starting with "  --port " the blank is found at 8, and 6 characters from position
    // 2 give --port. A flag alone on its line has no blank, and substr then takes the rest.
    if (line.rfind("  --", 0) == 0) help.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  // Only the help side drops --help, so a README table that listed it would fail the second loop.
  help.erase("--help");
  const std::set<std::string> readme = readme_host_options();
  // Tells a table that was not found apart from one that lacks options, instead of reporting every
  // option as missing.
  ASSERT_FALSE(readme.empty());
  for (const std::string& o : help) EXPECT_EQ(readme.count(o), 1u) << o << " is not in the README";
  for (const std::string& o : readme) EXPECT_EQ(help.count(o), 1u) << o << " is not in --help";
}

}  // namespace
