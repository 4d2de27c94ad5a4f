/*
 * Runs a child program with its standard output on a pipe and waits for its first line, the path
 * the caller wants. start() loops over poll() and read() until a newline, the deadline, a stop or
 * the child's end; failures inside that loop go through stop(), which ends and reaps the child and
 * closes the pipe. pid_ goes back to -1 once the child is reaped, so that a process number the
 * system may reuse is not signalled.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "plugin_loader.h"
#include "stop_signal.h"

SimProcess::~SimProcess() {
  stop();
}

bool SimProcess::start(const std::string& program, const std::vector<std::string>& args,
                       int timeout_ms, std::string* path, std::string* error,
                       const StopSignal* stop) {
  stopped_ = false;
  int fds[2];
  // O_CLOEXEC drops both pipe ends at the exec; the copy that dup2() puts on standard output does
  // not carry the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // Taken before the fork. If the host dies before the child's prctl() call, no death signal
  // comes, and the child sees it by a changed getppid().
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The meter goes when the host goes, however the host ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    const std::string message = "cannot start " + program + ": " + std::strerror(errno) + "\n";
    if (::write(STDERR_FILENO, message.data(), message.size()) < 0) ::_exit(127);
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  out_ = fds[0];
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // poll() ignores a negative descriptor and leaves its revents 0, so no stop signal needs no
    // case of its own.
    pollfd p[2] = {{out_, POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
    const int ready = left > 0 ? ::poll(p, 2, static_cast<int>(left)) : 0;
    if ((stop != nullptr && stop->raised()) || p[1].revents != 0) {
      *error = "stopped while " + program + " was starting";
      stopped_ = true;
      this->stop();
      return false;
    }
    // A signal that is no stop: wait on; reading now could block for as long as the
    // simulator prints nothing.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *error = program + " printed no path in time";
      this->stop();
      return false;
    }
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The host has closed its own writing end, so a read of 0 means that no writer is left.
    if (n <= 0) {
      *error = program + " ended before it printed its path";
      int status = 0;
      // Reaped here rather than in stop(), which would discard the exit status.
      if (::waitpid(pid_, &status, 0) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) early_status_ = WEXITSTATUS(status);
      }
      this->stop();
      return false;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  *path = line.substr(0, line.find('\n'));
  return true;
}

bool SimProcess::running(std::string* how) {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  *how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                             : "exit status " + std::to_string(WEXITSTATUS(status));
  return false;
}

void SimProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // 100 tries, 10 ms apart, make up the second of grace.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

std::string default_simulator_path() {
  return program_directory() + "/qm412c-sim";
}
