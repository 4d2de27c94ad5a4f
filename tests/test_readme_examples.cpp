// The manual's examples are the system's own: a block marked "<!-- file: PATH -->" in
// README.md is that file of the tree, byte for byte, and a block marked
// "<!-- output: NAME -->" is what the run NAME below prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "share_samples.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct Block {
  std::string kind;    // "file" or "output"
  std::string target;  // the path or the run's name
  int line;            // of the marker, for the failure message
  std::string text;    // the fenced block's lines, each ended by a line feed
};

// The marked fenced blocks of a Markdown text; a marker not followed by a block is an
// error, reported as a block with an empty kind.
std::vector<Block> marked_blocks(const std::string& markdown) {
  const std::vector<std::string> all = lines(markdown);
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& l = all[i];
    const std::string open = "<!-- ", close = " -->";
    if (l.compare(0, open.size(), open) != 0 || l.size() < open.size() + close.size() ||
        l.compare(l.size() - close.size(), close.size(), close) != 0) {
      continue;
    }
    const std::string inner = l.substr(open.size(), l.size() - open.size() - close.size());
    const std::size_t colon = inner.find(": ");
    if (colon == std::string::npos) continue;
    Block b{inner.substr(0, colon), inner.substr(colon + 2), static_cast<int>(i + 1), ""};
    if (b.kind != "file" && b.kind != "output") continue;
    if (i + 1 >= all.size() || all[i + 1].compare(0, 3, "```") != 0) {
      b.kind.clear();
      blocks.push_back(b);
      continue;
    }
    std::size_t j = i + 2;
    for (; j < all.size() && all[j] != "```"; ++j) b.text += all[j] + "\n";
    if (j == all.size()) b.kind.clear();
    blocks.push_back(b);
    i = j;
  }
  return blocks;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  char two[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    out += (out.empty() ? "" : " ") + std::string(two);
  }
  return out;
}

// What InitSetting prints for a sample settings file, in a working directory that holds
// the sample rule file or not.
std::string settings_output(const char* settings_file, bool with_rule_file) {
  ScratchDir dir;
  if (with_rule_file) {
    dir.write("ini/halvik_presk_qm412c.ini",
              read_text(source_path("share/ini/halvik_presk_qm412c.ini")));
  }
  Rig rig;
  CaptureStdout out;
  rig.device->InitSetting(read_share_json(settings_file));
  return out.text();
}

// Command 206 writes 100 to register 0x0010; the meter echoes it; code 0 reads the outcome.
std::string write_single_output() {
  Rig rig;
  std::string text;
  {
    CaptureStdout out;
    const std::uint16_t input[2] = {0x0010, 100};
    int size = 0;
    const int result = rig.device->DeviceIoControl(206, input, sizeof input, nullptr, 0, size);
    std::cout << "result " << result << ", sent " << hex(rig.line.sent().back()) << "\n";
    const Bytes echo = with_crc({0x01, 0x06, 0x00, 0x10, 0x00, 0x64});
    rig.device->deliver_write_reply(echo.data(), static_cast<unsigned>(echo.size()));
    std::int32_t outcome = 0;
    rig.device->DeviceIoControl(0, nullptr, 0, &outcome, sizeof outcome, size);
    std::cout << "outcome " << outcome << " in " << size << " bytes\n";
    text = out.text();
  }
  return text;
}

// 220.0 on the line in either word order, as the snapshot shows phase A voltage.
std::string word_order_output() {
  std::ostringstream text;
  for (const bool low_word_first : {true, false}) {
    Rig rig;
    std::vector<Bytes> frames = round_frames(1.0f, 100);
    std::vector<std::uint16_t> regs = float_registers({220.0f, 230.0f, 240.0f, 50.0f});
    if (!low_word_first) {
      for (std::size_t i = 0; i + 1 < regs.size(); i += 2) std::swap(regs[i], regs[i + 1]);
    }
    frames[5] = read_response(1, 3, regs);
    Json::Value* snapshot = nullptr;
    {
      CaptureStdout quiet;
      drive(*rig.device, frames);
      int size = 0;
      rig.device->DeviceIoControl(803, nullptr, 0, &snapshot, sizeof snapshot, size);
    }
    text << (low_word_first ? "low word first:  " : "high word first: ")
         << (*snapshot)["A相电压"].asDouble() << "\n";
  }
  return text.str();
}

const std::map<std::string, std::function<std::string()>>& runs() {
  static const std::map<std::string, std::function<std::string()>> kRuns = {
      {"mode1-no-rule-file", [] { return settings_output("settings-mode1.json", false); }},
      {"mode1-rule-file", [] { return settings_output("settings-mode1.json", true); }},
      {"mode3", [] { return settings_output("settings-mode3.json", false); }},
      {"write-206", write_single_output},
      {"word-order", word_order_output},
  };
  return kRuns;
}

TEST(ReadmeExamples, MarkedBlocksAreFoundWhereverTheyStand) {
  const std::vector<Block> blocks = marked_blocks(
      "text\n<!-- file: a.json -->\n```json\n{}\n```\n<!-- output: x -->\n```\nl1\nl2\n```\n"
      "<!-- output: y -->\nno block\n<!-- note: z -->\n```\nq\n```\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].kind, "file");
  EXPECT_EQ(blocks[0].target, "a.json");
  EXPECT_EQ(blocks[0].text, "{}\n");
  EXPECT_EQ(blocks[1].kind, "output");
  EXPECT_EQ(blocks[1].text, "l1\nl2\n");
  EXPECT_EQ(blocks[2].kind, "");
  EXPECT_EQ(blocks[2].line, 11);
}

TEST(ReadmeExamples, EveryShownFileAndOutputIsTheRealOne) {
  const std::vector<Block> blocks = marked_blocks(read_text(source_path("README.md")));
  int files = 0, outputs = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE(testing::Message() << "README.md:" << b.line << " " << b.target);
    ASSERT_NE(b.kind, "") << "marker without a fenced block after it";
    if (b.kind == "file") {
      ++files;
      EXPECT_EQ(b.text, read_text(source_path(b.target)));
    } else {
      ++outputs;
      const auto run = runs().find(b.target);
      ASSERT_NE(run, runs().end()) << "no run of that name";
      EXPECT_EQ(b.text, run->second());
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(outputs, 0);
}

}  // namespace
