// Every input in the fuzz corpus, seeds and the inputs that once broke the device alike,
// through the fuzz targets' bodies: a body aborts on a broken invariant, and only the
// rule-file reader's exceptions may leave the settings hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

struct Target {
  const char* name;
  int (*body)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"frames", qm412c_fuzz::fuzz_frames},
    {"io_control", qm412c_fuzz::fuzz_io_control},
    {"settings", qm412c_fuzz::fuzz_settings},
    {"snapshot_text", qm412c_fuzz::fuzz_snapshot_text},
};

TEST(FuzzCorpus, EveryInputRunsCleanThroughItsTarget) {
  for (const Target& t : kTargets) {
    const std::filesystem::path dir =
        std::filesystem::path(QM412C_SOURCE_DIR) / "fuzz" / "corpus" / t.name;
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream file(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
      // A buffer of exactly the input's length, as the fuzzer hands it.
      const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), exact.get());
      EXPECT_EQ(t.body(exact.get(), bytes.size()), 0);
      ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "no corpus for " << t.name;
  }
}

}  // namespace
