#pragma once
// The real servers the output tests talk to, each on a free loopback port and stopped at
// the end: a mosquitto broker, and a subscriber that records what it sees. Also
// promtool's verdict on a scrape and a plain HTTP exchange with a server.
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../loopback_port.h"

struct mosquitto;
struct mosquitto_message;

namespace outputs_test {

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);

using testing_support::free_port;

class Broker {
 public:
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts mosquitto on `port` (0: a free one, kept for restarts); false with the reason.
  // Sessions and retained messages are saved when it stops and restored when it starts.
  bool start(std::string* error, int port = 0);
  void stop();  // SIGTERM
  // Before start: a TLS listener with this server certificate and key.
  void use_tls(const std::string& cert, const std::string& key) {
    cert_ = cert;
    key_ = key;
  }
  // Before start: only this user with this password may connect (mosquitto_passwd).
  void require_password(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
  }
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  std::string cert_;
  std::string key_;
  std::string user_;
  std::string password_;
};

// A certificate authority made with openssl in `dir`: DIR/ca.crt, and a server
// certificate it signed for "localhost", DIR/server.crt with its key DIR/server.key.
bool make_test_ca(const std::string& dir, std::string* error);

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// Subscribes to `pattern` and keeps every message. With a client id its session is kept
// by the broker across its restarts (persistent broker), with what came meanwhile.
class Subscriber {
 public:
  Subscriber(int port, const std::string& pattern, const std::string& client_id = "");
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool subscribed(std::chrono::milliseconds within);
  // Returns once the broker has acknowledged the message (QoS 1), so that what the test
  // does next meets a broker that has it (a retained message is then kept).
  void publish(const std::string& topic, const std::string& payload, bool retain = false);
  // The first message from index `from` on whose topic is `topic` and that `match`
  // accepts, within the time; false when none came.
  bool wait_for(const std::string& topic, const std::function<bool(const Received&)>& match,
                std::chrono::milliseconds within, Received* out = nullptr, std::size_t from = 0);
  std::vector<Received> messages(const std::string& topic);
  std::size_t count() const;

 private:
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* m);
  static void on_subscribe(struct mosquitto*, void* self, int, int, const int*);
  static void on_publish(struct mosquitto*, void* self, int mid);

  struct mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  bool subscribed_ = false;
  std::vector<int> acknowledged_;
  std::string pattern_;
};

// A Prometheus server on a free loopback port, with a configuration and a data directory
// of its own, scraping 127.0.0.1:target_port every second.
class PrometheusServer {
 public:
  explicit PrometheusServer(int target_port);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;
  // The query API's answer (the response's body) for `query`; empty when none came.
  std::string query(const std::string& query);
  // The first series `query` gives within the time, as the API describes it
  // ({"metric": {...}, "value": [time, "text"]}); null when none came.
  Json::Value first_series(const std::string& query, std::chrono::milliseconds within);
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

// promtool check metrics on `text`: empty when it passes, else what promtool said.
std::string promtool_problems(const std::string& text);

// One HTTP/1.1 request to 127.0.0.1:port; the whole response (status line, headers, body).
std::string http_exchange(int port, const std::string& request);

}  // namespace outputs_test
