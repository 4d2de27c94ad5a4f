#include "sim_reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

ReplyRenderer::~ReplyRenderer() {
  if (render_ != nullptr) {
    // The renderer's descriptor is the pipe, closed below; modbus_close would reset a tty.
    modbus_set_socket(render_, -1);
    modbus_free(render_);
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool ReplyRenderer::start(std::string* error) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  render_ = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  if (render_ == nullptr) {
    *error = std::string("reply renderer: ") + modbus_strerror(errno);
    return false;
  }
  modbus_set_socket(render_, pipe_[1]);
  // Before some exception replies libmodbus waits out its response time-out "to flush the
  // line": here that would hold the whole line for half a second.
  modbus_set_response_timeout(render_, 0, 1);
  return true;
}

std::vector<std::uint8_t> ReplyRenderer::drain() {
  std::vector<std::uint8_t> frame;
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
    if (n <= 0) break;
    frame.insert(frame.end(), chunk, chunk + n);
  }
  return frame;
}

std::vector<std::uint8_t> ReplyRenderer::reply(const std::uint8_t* request, int length,
                                               modbus_mapping_t* map) {
  modbus_reply(render_, request, length, map);
  std::vector<std::uint8_t> frame = drain();
  if (request[0] == 0) frame.clear();  // nobody answers a broadcast
  return frame;
}

std::vector<std::uint8_t> ReplyRenderer::exception(const std::uint8_t* request, unsigned code) {
  modbus_reply_exception(render_, request, code);
  return drain();
}

std::vector<std::uint8_t> ReplyRenderer::reframe(std::vector<std::uint8_t> frame) {
  modbus_send_raw_request(render_, frame.data(), static_cast<int>(frame.size()));
  return drain();
}

}  // namespace sim
