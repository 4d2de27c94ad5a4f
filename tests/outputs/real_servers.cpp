/*
 * Starts the servers named by build-time paths as child processes and talks to them over loopback
 * sockets, a libmosquitto client and small HTTP requests. Broker and PrometheusServer each own a
 * temporary directory and a child pid: the child is ended and reaped before its directory is
 * removed. Subscriber shares its lists between the library's network thread, which fills them in
 * callbacks, and the test's thread, which waits on them through one mutex and condition variable.
 * HTTP queries go through http_exchange, which reads until the server closes the connection, so
 * its requests ask for that.
 */
#include "real_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/reader.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace outputs_test {
namespace {

using Clock = std::chrono::steady_clock;

bool can_connect(int port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// mkdtemp replaces the six X in place, so the pattern must be a writable string: "qm412c-prom"
// under /tmp gives something like /tmp/qm412c-prom-a1B2c3. The result is an empty string when no
// directory could be made.
std::string temp_dir(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: 相 is E7 9B B8 and comes out as
// %E7%9B%B8. The unsigned char keeps both isalnum and the table index in range for bytes above
// 127.
std::string url_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte comes first: '{' is 0x7B, so 7 and 11 pick "7" and "B", giving
      // %7B.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

int connect_loopback(int port) {
  // Close-on-exec keeps this socket out of servers forked later; an inherited copy would hold the
  // connection open after the test closed its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

Broker::Broker() : dir_(temp_dir("qm412c-broker")) {}

// The broker must have ended before its directory goes, as it saves its persistent state there on
// the way out.
Broker::~Broker() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Broker::start(std::string* error, int port) {
  // The first start with port 0 picks a port and later ones reuse it, so clients that reconnect by
  // themselves find the restarted broker. A port given explicitly replaces the remembered one.
  if (port == 0 && port_ == 0) port_ = free_port();
  if (port != 0) port_ = port;
  const std::string conf = dir_ + "/mosquitto.conf";
  const std::string passwords = dir_ + "/passwords";
  if (!user_.empty()) {
    // A restart finds the file of the previous start still in dir_; it is made anew from the
    // current user and password.
    std::remove(passwords.c_str());
    const pid_t maker = ::fork();
    if (maker == 0) {
      ::execl(QM412C_MOSQUITTO_PASSWD, QM412C_MOSQUITTO_PASSWD, "-c", "-b", passwords.c_str(),
              user_.c_str(), password_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // Covers a failed fork, a failed wait, a maker ended by a signal and a non-zero exit, which
    // includes the 127 the child gives when the program could not be executed.
    if (maker < 0 || ::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      *error = std::string(QM412C_MOSQUITTO_PASSWD) + " failed (install Debian's mosquitto)";
      return false;
    }
  }
  // The temporary stream closes at the end of the statement, so these lines are on disk before the
  // append below and before the broker reads them. The persistence location ends in a slash
  // because mosquitto puts its file name straight after it.
  std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                      << (cert_.empty() ? "" : "certfile " + cert_ + "\nkeyfile " + key_ + "\n")
                      << (user_.empty()
                              ? "allow_anonymous true\n"
                              : "allow_anonymous false\npassword_file " + passwords + "\n")
                      << "persistence true\n"
                      << "persistence_location " << dir_ << "/\n"
                      << "log_dest file " << dir_ << "/broker.log\n";
  // Started as root, the broker would drop to its own user, who cannot write here.
  if (const passwd* me = ::getpwuid(::geteuid()))
    std::ofstream(conf, std::ios::app) << "user " << me->pw_name << "\n";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(QM412C_MOSQUITTO, QM412C_MOSQUITTO, "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Readiness is seen from outside: an accepted connection means the listener is up. On a timeout
  // pid_ stays set, so stop() or the destructor still ends the child.
  while (Clock::now() < deadline) {
    if (can_connect(port_)) return true;
    int status = 0;
    // Without WNOHANG this would block for as long as the broker runs. A child that has ended is
    // reaped here, and clearing pid_ keeps stop() from signalling a pid that may since belong to
    // another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = std::string(QM412C_MOSQUITTO) + " ended at start (install Debian's mosquitto)";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "the broker did not listen within 10 s";
  return false;
}

void Broker::stop() {
  // Makes repeated calls harmless and keeps -1 away from kill, where it would mean every process
  // the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The directory must already exist and its path must hold no single quote, since it is quoted that
// way for the shell. The commands run in order because later ones read what earlier ones wrote:
// signing needs the CA pair, the request and san.ext. The first failure stops the run and is named
// in `error`.
bool make_test_ca(const std::string& dir, std::string* error) {
  const std::string d = "'" + dir + "'";
  const std::string commands[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qm412c-test-ca -keyout " + d +
          "/ca.key -out " + d + "/ca.crt",
      "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/server.key -out " +
          d + "/server.csr",
      "printf 'subjectAltName=DNS:localhost\\n' > " + d + "/san.ext",
      "openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + d + "/server.crt",
      "chmod 644 " + d + "/server.key",
  };
  for (const std::string& command : commands) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      *error = "failed: " + command;
      return false;
    }
  }
  return true;
}

Subscriber::Subscriber(int port, const std::string& pattern, const std::string& client_id) {
  mosquitto_lib_init();
  // libmosquitto accepts a null id only with a clean session, so both arguments follow from
  // client_id: empty gives a generated id and a clean session, a name gives a session the broker
  // keeps.
  mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), client_id.empty(), this);
  // A constant delay of 1 s without exponential growth, so a restarted broker is found again
  // quickly.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  mosquitto_message_callback_set(mosq_, &Subscriber::on_message);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::on_subscribe);
  mosquitto_publish_callback_set(mosq_, &Subscriber::on_publish);
  // Subscribing on each successful connect, not once after construction, renews the subscription
  // after a reconnect too. The lambda captures nothing so that it can serve as a C callback; the
  // object arrives as `self`.
  mosquitto_connect_callback_set(mosq_, [](struct mosquitto* m, void* self, int rc) {
    if (rc == 0) {
      mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->pattern_.c_str(), 1);
    }
  });
  // Must be set before the network thread starts, because the connect callback reads it there
  // without the lock.
  pattern_ = pattern;
  mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
}

// The order matters: disconnecting lets the network loop end, stopping without force then joins
// its thread, and only after that can no callback use the client or this object.
Subscriber::~Subscriber() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

// The flag is not cleared on a disconnect, so subscribed() tells that a subscription was answered
// once, not that the connection stands now.
void Subscriber::on_subscribe(struct mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->subscribed_ = true;
  s->cv_.notify_all();
}

void Subscriber::on_message(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mutex_);
  // The library frees the message after the callback, so topic and payload are copied. The length
  // is passed explicitly, which keeps zero bytes inside a payload.
  s->received_.push_back(
      {m->topic,
       std::string(static_cast<const char*>(m->payload),
                   static_cast<std::size_t>(m->payloadlen > 0 ? m->payloadlen : 0)),
       m->retain});
  s->cv_.notify_all();
}

bool Subscriber::subscribed(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, within, [this] { return subscribed_; });
}

void Subscriber::on_publish(struct mosquitto*, void* self, int mid) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->acknowledged_.push_back(mid);
  s->cv_.notify_all();
}

void Subscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
  // Under the lock, so that the acknowledgement cannot come before its id is known.
  std::unique_lock<std::mutex> lock(mutex_);
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS) {
    return;
  }
  // Waiting releases the mutex, so on_publish can record the id. After 10 s without an
  // acknowledgement the call returns all the same, with nothing to tell the caller.
  cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
  });
}

// Each wake-up scans again from `from`, so messages already recorded count as well. Taking count()
// before an action, say 3, and passing it as `from` leaves out indexes 0 to 2. `match` runs under
// the lock and must not call back into this Subscriber.
bool Subscriber::wait_for(const std::string& topic,
                          const std::function<bool(const Received&)>& match,
                          std::chrono::milliseconds within, Received* out, std::size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, within, [&] {
    for (std::size_t i = from; i < received_.size(); ++i) {
      if (received_[i].topic == topic && match(received_[i])) {
        if (out != nullptr) *out = received_[i];
        return true;
      }
    }
    return false;
  });
}

std::vector<Received> Subscriber::messages(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Received> found;
  for (const Received& r : received_) {
    if (r.topic == topic) found.push_back(r);
  }
  return found;
}

std::size_t Subscriber::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

// Returns without waiting for the server to listen; first_series() bridges that time by asking
// again.
PrometheusServer::PrometheusServer(int target_port) : dir_(temp_dir("qm412c-prom")) {
  port_ = free_port();
  std::ofstream(dir_ + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n  - job_name: qm412c\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << target_port << "']\n";
  // The argument strings are built before the fork: in a process with other threads the child
  // should not allocate memory before exec.
  const std::string config = "--config.file=" + dir_ + "/prometheus.yml";
  const std::string data = "--storage.tsdb.path=" + dir_ + "/data";
  const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
  const std::string log = dir_ + "/prometheus.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    // The descriptor itself closes on exec, but the copies dup2 makes on stdout and stderr do not,
    // so the server's output lands in the log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl(QM412C_PROMETHEUS, QM412C_PROMETHEUS, config.c_str(), data.c_str(), listen.c_str(),
            "--log.level=warn", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

PrometheusServer::~PrometheusServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PrometheusServer::query(const std::string& q) {
  const std::string response =
      http_exchange(port_, "GET /api/v1/query?query=" + url_encode(q) +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

Json::Value PrometheusServer::first_series(const std::string& q, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  // `within` is checked only between queries, so a slow answer can overrun it, and a zero time
  // asks nothing.
  while (Clock::now() < end) {
    const std::string body = query(q);
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string ignored;
    // An empty body, as while the server is still starting, fails to parse, and the fields are
    // then not looked at. A successful answer with an empty result is also tried again, since the
    // first scrape may not have happened.
    if (r->parse(body.data(), body.data() + body.size(), &v, &ignored) &&
        v["status"] == "success" && v["data"]["result"].size() > 0) {
      return v["data"]["result"][0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return Json::Value();
}

std::string PrometheusServer::log() const {
  std::ifstream in(dir_ + "/prometheus.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string promtool_problems(const std::string& text) {
  const std::string dir = temp_dir("qm412c-promtool");
  const std::string in = dir + "/scrape.txt";
  const std::string out = dir + "/verdict.txt";
  std::ofstream(in, std::ios::binary) << text;
  const std::string command =
      std::string(QM412C_PROMTOOL) + " check metrics < " + in + " > " + out + " 2>&1";
  // This is the raw wait status, not the exit code: an exit with 1 appears as 256 in the message
  // below.
  const int status = std::system(command.c_str());
  std::ifstream verdict(out);
  std::stringstream said;
  // Inserting an empty file only sets the stream's failbit; said.str() is still empty, which is
  // what a pass needs together with status 0.
  said << verdict.rdbuf();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (status == 0 && said.str().empty()) return std::string();
  return "promtool (status " + std::to_string(status) + "): " + said.str();
}

// Gives an empty string when the connection or the full send fails, so callers cannot tell these
// from a silent server.
std::string http_exchange(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  std::string response;
  if (fd < 0) return response;
  // The 20 s limit applies to each recv, not to the exchange. A request that leaves the connection
  // open would therefore wait that long after the last byte.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      response.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return response;
}

}  // namespace outputs_test
