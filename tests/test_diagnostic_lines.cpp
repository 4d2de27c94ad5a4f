// Diagnostic lines between the host's two threads: rounds complete on the receive thread
// while the control thread runs commands, both writing lines to standard output. Every
// line must arrive whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.h"

using namespace testing_support;

namespace {

// Standard output goes to a scratch file while alive; text() reads what arrived.
class StdoutToFile {
 public:
  StdoutToFile() {
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/qm412c-lines-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    restore();
    std::remove(path_.c_str());
  }
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace

TEST(DiagnosticLineThreads, LinesOfBothThreadsArriveWholeConcurrent) {
  Rig rig;
  constexpr int kCommands = 20000;
  int sent = 0;
  const std::vector<Bytes> frames = round_frames(1.0f, 100);
  std::string text;
  {
    StdoutToFile out;
    std::atomic<bool> done{false};
    std::thread control([&] {
      for (int i = 0; i < kCommands; ++i) {
        unsigned char result[4];
        int size = 0;
        rig.device->DeviceIoControl(0, nullptr, 0, result, sizeof result, size);
      }
      done.store(true);
    });
    // Rounds for as long as the commands run, at least a hundred.
    while (sent < 100 || !done.load()) {
      drive(*rig.device, frames);
      ++sent;
    }
    control.join();
    text = out.text();
  }
  int commands = 0, rounds = 0;
  for (const std::string& line : lines(text)) {
    if (line == "HALVIK_PRESK_QM412C::DeviceIoControl 0") {
      ++commands;
    } else if (line == "rvSize is 0") {
      ++rounds;
    } else {
      ADD_FAILURE() << "torn line: " << line;
      break;
    }
  }
  EXPECT_EQ(commands, kCommands);
  EXPECT_EQ(rounds, sent);
}
