// Mode 1: finding the rule file, reading its "AI" and "ALARM" sections, and the reader's
// errors, which leave the settings hook before the host base sees the settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "record_codec.h"
#include "rule_tables_probe.h"
#include "scratch_dir.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using AiMap = std::map<std::string, std::pair<std::string, std::string>>;
using AlarmMap = std::map<std::string, std::string>;

// Settings that the host base would apply: seeing slave 5 tells that it ran.
Json::Value settings_with_slave_5() {
  Json::Value settings;
  settings["modbus"]["slave"] = 5;
  return settings;
}

struct RuleFileTest : ::testing::Test {
  ScratchDir dir;
  Rig rig;
  RuleTablesProbe& probe = attach_probe(rig);

  std::vector<std::string> init() {
    CaptureStdout out;
    probe.InitSetting(settings_with_slave_5());
    return lines(out.text());
  }
};

const char kMinimalRules[] = "[AI]\nk = SIGNAL001,name\n[ALARM]\na = x\n";

}  // namespace

TEST_F(RuleFileTest, NoRuleFileLoadsNothingAndTheBaseStillRuns) {
  EXPECT_EQ(init(),
            (std::vector<std::string>{"data_id:17 model:halvik_presk_qm412c b ini not found",
                                      "parse ini/yaml filename:"}));
  EXPECT_TRUE(probe.ai_map_.empty());
  EXPECT_EQ(probe.modbus_settings().slave, 5);
}

// With every later candidate present too, the k-th is the one taken: the tries run in
// this order and stop at the first file that exists.
TEST_F(RuleFileTest, CandidatesAreTriedInOrder) {
  const char* const candidates[] = {
      "ini/17.yaml",
      "ini/17.ini",
      "ini/halvik_presk_qm412c.yaml",
      "ini/halvik_presk_qm412c.ini",
      "ini/halvik/17.yaml",
      "ini/halvik/17.ini",
      "ini/halvik/halvik_presk_qm412c.yaml",
      "ini/halvik/halvik_presk_qm412c.ini",
  };
  const std::size_t n = sizeof candidates / sizeof candidates[0];
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(candidates[k]);
    ScratchDir fresh;
    for (std::size_t j = k; j < n; ++j) {
      // Each .ini file names itself in its one AI entry.
      fresh.write(candidates[j], "[AI]\nkey = SIGNAL00" + std::to_string(j) + ",from " +
                                     candidates[j] + "\n[ALARM]\na = x\n");
    }
    Rig r;
    RuleTablesProbe& device = attach_probe(r);
    CaptureStdout out;
    device.InitSetting(Json::Value());
    std::vector<std::string> want = {std::string("parse ini/yaml filename:./") + candidates[k],
                                     "AI 17"};
    // A .yaml file ends the search but yields no rules.
    if (k % 2 == 1) {
      want.push_back("first:key second:SIGNAL00" + std::to_string(k) + " name:from " +
                     candidates[k]);
    }
    EXPECT_EQ(lines(out.text()), want);
    EXPECT_EQ(device.ai_map_.size(), k % 2 == 1 ? 1u : 0u);
  }
}

TEST_F(RuleFileTest, OnlyExistenceIsTested) {
  // Even an empty directory under a candidate's name ends the search.
  dir.write("ini/17.yaml/placeholder", "");
  dir.write("ini/17.ini", kMinimalRules);
  EXPECT_EQ(init(), (std::vector<std::string>{"parse ini/yaml filename:./ini/17.yaml", "AI 17"}));
}

TEST_F(RuleFileTest, SectionsSplitAtTheFirstComma) {
  // File order is not key order; the lines follow the keys.
  dir.write("ini/17.ini",
            "; comment\n"
            "[AI]\n"
            "zeta = SIGNAL100\n"
            "  alpha  =  SIGNAL200 , phase A  \n"
            "mid = a,b,c\n"
            "# comment\n"
            "[ALARM]\n"
            "x1 = x,y\n"
            "x2 = x\n"
            "x3 = ,y\n"
            "x4 = p,q,r\n"
            "[OTHER]\n"
            "o = p\n");
  EXPECT_EQ(init(), (std::vector<std::string>{
                        "parse ini/yaml filename:./ini/17.ini",
                        "AI 17",
                        "first:alpha second:SIGNAL200  name: phase A",
                        "first:mid second:a name:b,c",
                        "signal id a of mid is shorter than 9 characters: not checked",
                        "first:zeta second:SIGNAL100 name:SIGNAL100",
                    }));
  EXPECT_EQ(probe.ai_map_, (AiMap{{"alpha", {"SIGNAL200 ", " phase A"}},
                                  {"mid", {"a", "b,c"}},
                                  {"zeta", {"SIGNAL100", "SIGNAL100"}}}));
  EXPECT_EQ(probe.alarm_map_, (AlarmMap{{"x1", "x"}, {"x2", "x"}, {"x3", ""}, {"x4", "p"}}));
  EXPECT_EQ(probe.modbus_settings().slave, 5);
}

TEST_F(RuleFileTest, ReloadAddsAndReplacesButKeepsTheRest) {
  dir.write("ini/17.ini", "[AI]\nk1 = SIGNAL001,one\nk2 = SIGNAL002,two\n[ALARM]\na = x\n");
  init();
  dir.write("ini/17.ini", "[AI]\nk2 = SIGNAL022,new\nk3 = SIGNAL003,three\n[ALARM]\nb = y\n");
  init();
  EXPECT_EQ(probe.ai_map_, (AiMap{{"k1", {"SIGNAL001", "one"}},
                                  {"k2", {"SIGNAL022", "new"}},
                                  {"k3", {"SIGNAL003", "three"}}}));
  EXPECT_EQ(probe.alarm_map_, (AlarmMap{{"a", "x"}, {"b", "y"}}));
}

// A .yaml file found later shows what earlier loads left in the table.
TEST_F(RuleFileTest, YamlFileShowsWhatTheTableHolds) {
  dir.write("ini/17.ini", kMinimalRules);
  init();
  dir.write("ini/17.yaml", "AI: {}\n");
  EXPECT_EQ(init(), (std::vector<std::string>{"parse ini/yaml filename:./ini/17.yaml", "AI 17",
                                              "first:k second:SIGNAL001 name:name"}));
}

// A rule file that lacks a section it must have: the reader's error leaves the hook, what
// was read before it stays, and the host base never sees the settings.
TEST_F(RuleFileTest, MissingSectionLeavesTheHookBeforeTheBase) {
  struct Case {
    const char* text;
    std::size_t ai_entries;
  };
  const Case cases[] = {
      {"[AI]\nk = SIGNAL001,name\n", 1},
      {"[AI]\nk = SIGNAL001,name\nj = SIGNAL002\n[ALARM]\n", 2},
      {"[ALARM]\na = x\n", 0},
      {"[AI]\n[ALARM]\na = x\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir fresh;
    fresh.write("ini/halvik/halvik_presk_qm412c.ini", c.text);
    Rig r;
    RuleTablesProbe& device = attach_probe(r);
    CaptureStdout out;
    EXPECT_THROW(device.InitSetting(settings_with_slave_5()), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(
        lines(out.text()),
        (std::vector<std::string>{"parse ini/yaml filename:./ini/halvik/halvik_presk_qm412c.ini"}));
    EXPECT_EQ(device.ai_map_.size(), c.ai_entries);
    EXPECT_EQ(device.modbus_settings().slave, 1);
    EXPECT_EQ(qm412c::load_u32le(record_bytes(device).data()), 17u);
  }
}

TEST_F(RuleFileTest, BrokenSyntaxLeavesTheHookBeforeTheBase) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[AI\nk = v\n", "unmatched '['"},
      {"[AI]\nk v\n", "'=' character not found in line"},
      {"[AI]\n = v\n", "key expected"},
      {"[AI]\nk = 1\nk = 2\n[ALARM]\na = x\n", "duplicate key name"},
      {"[AI]\nk = 1\n[ALARM]\na = x\n[AI]\nj = 2\n", "duplicate section name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir fresh;
    fresh.write("ini/17.ini", c.text);
    Rig r;
    RuleTablesProbe& device = attach_probe(r);
    CaptureStdout quiet;
    try {
      device.InitSetting(settings_with_slave_5());
      ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ini_parser_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(device.ai_map_.empty());
    EXPECT_EQ(device.modbus_settings().slave, 1);
  }
}

// Refused like a file that cannot be opened; a FIFO once blocked the hook in open().
TEST_F(RuleFileTest, ARuleFileThatIsNoRegularFileIsRefused) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    ScratchDir fresh;
    fresh.write("ini/placeholder", "");
    if (fifo) {
      ASSERT_EQ(::mkfifo("ini/17.ini", 0600), 0);
    } else {
      ASSERT_EQ(::mkdir("ini/17.ini", 0700), 0);
    }
    Rig r;
    RuleTablesProbe& device = attach_probe(r);
    CaptureStdout quiet;
    auto done = std::async(std::launch::async, [&] {
      try {
        device.InitSetting(settings_with_slave_5());
      } catch (const boost::property_tree::ini_parser_error& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "InitSetting blocked";
      // A writer that comes and goes lets the blocked open return.
      ::close(::open("ini/17.ini", O_WRONLY | O_NONBLOCK));
    }
    EXPECT_NE(done.get().find("not a regular file"), std::string::npos);
    EXPECT_EQ(device.modbus_settings().slave, 1);
  }
}

// The loaded entries are what a round checks: the snapshot key, and the derived id with its
// 4th character made "6" and its 9th "1".
TEST_F(RuleFileTest, LoadedEntriesAreCheckedAtTheRound) {
  dir.write("ini/17.ini", "[AI]\nA相电压 = 123456789,Ua\n[ALARM]\na = x\n");
  init();
  CaptureStdout quiet;
  drive(probe, round_frames(1.0f, 100));
  ASSERT_EQ(rig.sink.checks.size(), 1u);
  EXPECT_EQ(rig.sink.checks[0].id, "123656781");
  EXPECT_EQ(rig.sink.checks[0].name, "Ua");
  EXPECT_EQ(rig.sink.checks[0].value, 81.0f);
}

// Editors on other systems mark UTF-8 files with a byte-order mark: the file reads as if
// it had none, and an error still names its file and line.
TEST_F(RuleFileTest, ByteOrderMarkAtTheStartIsSkipped) {
  dir.write("ini/17.ini", std::string("\xEF\xBB\xBF") + kMinimalRules);
  EXPECT_EQ(init(), (std::vector<std::string>{"parse ini/yaml filename:./ini/17.ini", "AI 17",
                                              "first:k second:SIGNAL001 name:name"}));
  EXPECT_EQ(probe.alarm_map_, (AlarmMap{{"a", "x"}}));

  dir.write("ini/17.ini", "\xEF\xBB\xBF[AI]\nk v\n");
  CaptureStdout quiet;
  try {
    probe.InitSetting(settings_with_slave_5());
    ADD_FAILURE() << "no error";
  } catch (const boost::property_tree::ini_parser_error& e) {
    EXPECT_EQ(e.filename(), "./ini/17.ini");
    EXPECT_EQ(e.line(), 2u);
  }
}

// A host may switch the process to the user's locale, whose digit grouping must not reach
// the file name: data id 12345 is "12345", not "12,345".
TEST_F(RuleFileTest, DataIdInThePathIsPlainDecimalUnderAnyLocale) {
  GlobalLocale grouping("en_US.UTF-8");
  dir.write("ini/12345.ini", kMinimalRules);
  Rig r;
  RuleTablesProbe& device = attach_probe(r);
  device.Init(r.controller, 12345, Json::Value());
  CaptureStdout out;
  device.InitSetting(Json::Value());
  EXPECT_EQ(lines(out.text()),
            (std::vector<std::string>{"parse ini/yaml filename:./ini/12345.ini", "AI 12345",
                                      "first:k second:SIGNAL001 name:name"}));
}
