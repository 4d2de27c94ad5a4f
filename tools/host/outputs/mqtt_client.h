#pragma once
// The connection to the MQTT broker, on libmosquitto's own thread: it connects in the
// background, reconnects with a doubling delay, and on every connect subscribes again,
// marks the service online and publishes every retained topic anew. Messages that must
// not be lost (alarms, write results) wait in a bounded queue while the broker is away;
// when it overflows, the oldest go and are counted. Nothing here ever blocks its caller
// on the network.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "output_settings.h"

struct mosquitto;
struct mosquitto_message;

class MqttClient {
 public:
  // `retained`: the broker kept the message from before this connection.
  using MessageHandler =
      std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
  using LogHandler = std::function<void(const std::string& line)>;

  MqttClient(const MqttSettings& settings, LogHandler log);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Before start: subscriptions made on every connect, and their messages' handler, which
  // runs on the client's thread.
  void subscribe(const std::string& pattern, MessageHandler handler);
  bool start(std::string* error);
  // Marks the service offline, disconnects, ends the thread.
  void stop();

  // The latest payload of a retained topic, published now when connected and again on
  // every connect.
  void retain(const std::string& topic, const std::string& payload);
  // Not retained: published now when connected, else queued.
  void send(const std::string& topic, const std::string& payload, int qos);

  bool connected() const { return connected_.load(); }
  // The broker confirmed the subscription of the current connection.
  bool subscribed() const { return subscribed_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t connects() const { return connects_.load(); }

 private:
  struct Pending {
    std::string topic;
    std::string payload;
    int qos;
  };

  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_disconnect(struct mosquitto*, void* self, int rc);
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* m);
  static void on_subscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_publish(struct mosquitto*, void* self, int mid);
  void connected_now();
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int* mid = nullptr);

  const MqttSettings settings_;
  const LogHandler log_;
  struct mosquitto* mosq_ = nullptr;
  bool running_ = false;
  std::string pattern_;
  MessageHandler handler_;

  std::mutex mutex_;  // the retained topics, the queue and what is sent from them
  std::map<std::string, std::string> retained_;
  std::deque<Pending> queue_;
  std::uint64_t reported_drops_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> connects_{0};
  int refusals_logged_ = 0;

  // The last message a stop sends, until the broker has acknowledged it: packets go out in
  // order, so by then the broker has taken every message published before it.
  std::mutex acked_mutex_;
  std::condition_variable acked_;
  int last_mid_ = -1;
  bool last_acked_ = false;
};
