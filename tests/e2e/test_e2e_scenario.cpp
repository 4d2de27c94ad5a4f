// The simulator's scenario is input from a file: a bad one is named and refused with
// status 2 before any pseudo-terminal is opened, never served half understood.
#include <gtest/gtest.h>

#include "e2e_support.h"
#include "scratch_dir.h"

namespace {

// Each scenario goes to the simulator as a file of its own run, and three things are checked: the
// exit status, the message on standard error, and that nothing was printed on standard output.
TEST(E2eScenario, ABadMemberIsNamedWithStatusTwo) {
  // The scenario is an owning string because the deeply nested case is built by concatenation; a
  // bare pointer into that temporary would dangle once the table is made.
  struct Case {
    std::string scenario;
    const char* named;
  };
  // The expected texts are beginnings of messages, so some pin only the member's path and leave
  // the wording free. Limits may depend on another member: with round 4 and until_round 3, the
  // lowest until_round accepted is 4, not 1.
  const Case cases[] = {
      {R"({"meter": 1})", "meter: unknown member"},
      {R"({"slave": 0})", "slave: expected a whole number from 1 to 247"},
      {R"({"circuits": [{}, {}, {}, {}, {}]})", "circuits: expected a list of at most 4"},
      {R"({"circuits": [{"current_d": 1}]})", "circuits[0].current_d: unknown member"},
      {R"({"circuits": [{"current_a": "12"}]})", "circuits[0].current_a: expected a number"},
      {R"({"circuits": [{"current_a": [1, "x"]}]})", "circuits[0].current_a: expected a number"},
      {R"({"voltage": [220]})", "voltage: expected an object"},
      {R"({"ratio": {"pt_ratio": 70000}})", "ratio.pt_ratio: expected a whole number"},
      {R"({"ratio": {"pt_ratio": 1.5}})", "ratio.pt_ratio: expected a whole number"},
      {R"({"ratio": {"ct_rated_current": [1,2,3,4,5,6,7,8,9,10,11,12,13]}})",
       "ratio.ct_rated_current: expected a list of at most 12"},
      {R"({"ratio": {"ct_rated_current": [1, -2]}})", "ratio.ct_rated_current[1]"},
      {R"({"faults": {"kind": "drop"}})", "faults: expected a list"},
      {R"({"faults": [{"kind": "melt"}]})", "faults[0].kind"},
      {R"({"faults": [{"kind": "drop", "round": 0}]})", "faults[0].round"},
      {R"({"faults": [{"kind": "drop", "after": 2}]})", "faults[0].after: unknown member"},
      {R"({"faults": [{"kind": "delay", "delay_ms": 60001}]})", "faults[0].delay_ms"},
      {R"({"faults": [{"kind": "silent", "until_round": 3}]})", "faults[0].until_round: needs"},
      {R"({"faults": [{"kind": "drop", "round": 4, "until_round": 3}]})",
       "faults[0].until_round: expected a whole number from 4"},
      {R"({"meters": []})", "meters: expected a non-empty list"},
      {R"({"meters": [{"slave": 2}], "slave": 3})", "slave: unknown member"},
      {R"({"meters": [{"slave": 2}, 3]})", "meters[1]: expected an object"},
      {R"({"meters": [{"slave": 2}, {"slave": 3, "volts": 1}]})",
       "meters[1].volts: unknown member"},
      {R"({"meters": [{"slave": 2}, {"slave": 3.5}]})", "meters[1].slave: expected a whole"},
      {R"({"meters": [{"slave": 2}, {"slave": 2}]})",
       "meters[1].slave: 2 is also scenario.json: meters[0].slave"},
      {R"({"voltage": )", "not JSON"},
      {R"("drop")", "the scenario is not an object"},
      // Numbers no 64-bit integer holds, and nesting past the reader's limit.
      {R"({"slave": 18446744073709551615})", "slave"},
      {R"({"faults": [{"kind": "drop", "start": 9223372036854775808}]})", "faults[0].start"},
      {R"({"faults": [{"kind": "drop", "round": 1e19}]})", "faults[0].round: expected a whole"},
      {R"({"circuits": )" + std::string(1500, '[') + std::string(1500, ']') + "}",
       "not JSON: nested deeper than 100 levels"},
  };
  testing_support::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The file has the same name for each case, which is what lets the check below expect one
    // fixed prefix.
    const e2e::HostResult r =
        e2e::run_sim({"--scenario", e2e::write_file("scenario.json", c.scenario)});
    EXPECT_EQ(r.status, 2);
    // The prefix ties the expected text to the start of the member's path. Without it, "slave:
    // unknown member" would also be found in a message about "meters[0].slave: unknown member".
    EXPECT_NE(r.err.find("scenario.json: " + std::string(c.named)), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "a path was offered: " << r.out;
  }
}

// Here the files are well formed by themselves; what is refused is their combination, or the
// options given with them.
TEST(E2eScenario, MetersThatCannotShareTheLineAreRefusedWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  testing_support::ScratchDir dir;
  // The table below holds the returned paths, so the files are written before it is built.
  const std::string one = e2e::write_file("one.json", R"({"slave": 4})");
  // Its second meter collides with the one at 4 in one.json, and its having two meters is what
  // makes a single address from --slave or --meter ambiguous.
  const std::string two =
      e2e::write_file("two.json", R"({"meters": [{"slave": 3}, {"slave": 4}]})");
  const std::string vanish = e2e::write_file("vanish.json", R"({"faults": [{"kind": "vanish"}]})");
  // A clash names the refused meter first and the one already holding the address second. The
  // order of the options does not decide which is which: "--meter 4" stands before "--scenario"
  // and is still the one reported against one.json.
  const Case cases[] = {
      {{"--scenario", one, "--scenario", two},
       "two.json: meters[1].slave: 4 is also one.json: slave"},
      {{"--scenario", two, "--slave", "5"}, "--slave: gives the address of a single meter"},
      {{"--scenario", vanish, "--port", "/dev/null"}, "needs the simulator's own pseudo-terminal"},
      {{"--port", "/dev/null", "--link", "line"}, "--link: only for the simulator's own"},
      {{"--meter", "4", "--scenario", one}, "--meter 4: 4 is also one.json: slave"},
      {{"--meter", "5=" + two}, "--meter 5=two.json: holds 2 meters, give one"},
      {{"--meter", "0"}, "--meter: bad value 0"},
      {{"--meter", "4="}, "--meter: bad value 4="},
      {{"--meter", "4=missing.json"}, "missing.json"},
      {{"--pace", "fast"}, "--pace: bad value fast"},
      {{"--burst-ms", "1001"}, "--burst-ms: bad value 1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const e2e::HostResult r = e2e::run_sim(c.args);
    EXPECT_EQ(r.status, 2);
    // No file prefix is added here, since a message may open with an option as well as with a file
    // name.
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "a path was offered: " << r.out;
  }
}

}  // namespace
