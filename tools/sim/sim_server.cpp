#include "sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace sim {

MeterServer::MeterServer(Scenario scenario, bool verbose)
    : scenario_(std::move(scenario)), verbose_(verbose) {}

MeterServer::~MeterServer() {
  if (render_ != nullptr) {
    // The renderer's descriptor is the pipe, closed below; modbus_close would reset a tty.
    modbus_set_socket(render_, -1);
    modbus_free(render_);
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
  if (map_ != nullptr) modbus_mapping_free(map_);
}

bool MeterServer::start(modbus_t* line, std::string* error) {
  line_ = line;
  map_ = modbus_mapping_new_start_address(0, 0, 0, 0, kFirstRegister, kRegisterCount,
                                          kFirstRegister, kRegisterCount);
  if (map_ == nullptr) {
    *error = std::string("register map: ") + modbus_strerror(errno);
    return false;
  }
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  render_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  if (render_ == nullptr) {
    *error = std::string("reply renderer: ") + modbus_strerror(errno);
    return false;
  }
  modbus_set_slave(render_, scenario_.slave);
  modbus_set_socket(render_, pipe_[1]);
  refresh(1);
  return true;
}

void MeterServer::refresh(int round) {
  // Only the measured registers: what writes left above them stays.
  const std::vector<std::uint16_t> regs = scenario_.image(round);
  std::memcpy(map_->tab_registers, regs.data(), kServedRegisters * sizeof regs[0]);
  std::memcpy(map_->tab_input_registers, regs.data(), kServedRegisters * sizeof regs[0]);
}

std::vector<std::uint8_t> MeterServer::drain_renderer() {
  std::vector<std::uint8_t> frame;
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
    if (n <= 0) break;
    frame.insert(frame.end(), chunk, chunk + n);
  }
  return frame;
}

bool MeterServer::serve(const std::atomic<bool>& stop, std::string* error) {
  const int fd = modbus_get_socket(line_);
  std::uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop.load()) {
    // Waits here rather than in libmodbus, which retries its wait on a signal.
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (r <= 0) continue;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      *error = "line error";
      return false;
    }
    if ((p.revents & POLLIN) == 0) {
      // A hang-up with nothing to read: nobody holds the other end yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int length = modbus_receive(line_, request);
    if (length > 0) {
      handle(request, length);
    } else if (length < 0 && (errno == EBADF || errno == EIO)) {
      *error = std::string("line: ") + modbus_strerror(errno);
      return false;
    }
    // 0: a request for another slave; other errors (bad CRC, garbage): libmodbus has
    // flushed the line, wait for the next request.
  }
  return true;
}

void MeterServer::handle(const std::uint8_t* request, int length) {
  const int function = request[1];
  const int start = (request[2] << 8) | request[3];
  const bool read = function == 3 || function == 4;
  if (read && start == kRoundStartRegister) {
    ++round_;
    refresh(round_);
    if (verbose_) std::fprintf(stderr, "qm412c-sim: round %d\n", round_);
  }
  const Fault* fault = scenario_.take_fault(round_, function, start);
  if (fault != nullptr && fault->kind == FaultKind::exception) {
    modbus_reply_exception(render_, request, static_cast<unsigned>(fault->code));
  } else {
    modbus_reply(render_, request, length, map_);
  }
  std::vector<std::uint8_t> reply = drain_renderer();
  if (fault != nullptr) {
    if (verbose_) {
      std::fprintf(stderr, "qm412c-sim: %s on function %d at %d, round %d\n",
                   fault_kind_name(fault->kind), function, start, round_);
    }
    switch (fault->kind) {
      case FaultKind::drop:
        return;
      case FaultKind::bad_crc:
        if (!reply.empty()) reply.back() ^= 0xFF;
        break;
      case FaultKind::short_frame:
        reply.resize(reply.size() / 2);
        break;
      case FaultKind::delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        break;
      case FaultKind::mismatch:
        // A write reply that confirms another value (function 6) or count (function 16):
        // altered, then framed again with a good CRC.
        if (reply.size() == 8 && (reply[1] == 6 || reply[1] == 16)) {
          reply[5] = static_cast<std::uint8_t>(reply[5] + 1);
          modbus_send_raw_request(render_, reply.data(), 6);
          reply = drain_renderer();
        }
        break;
      case FaultKind::exception:
        break;
    }
  }
  const int fd = modbus_get_socket(line_);
  std::size_t done = 0;
  while (done < reply.size()) {
    const ssize_t n = ::write(fd, reply.data() + done, reply.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

}  // namespace sim
