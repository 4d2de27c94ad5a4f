/*
 * Carries messages between the service's threads and libmosquitto's. retain() and send() record or
 * publish under mutex_, connected_now() replays what was recorded each time the broker accepts the
 * connection, and the static callbacks find their object through the self pointer given to
 * mosquitto_new. subscribe() comes before start(). stop() publishes "offline", waits a short while
 * for its acknowledgement, then disconnects and joins the library's thread.
 */
#include "mqtt_client.h"

#include <mosquitto.h>

#include <chrono>
#include <mutex>

#include "mqtt_payloads.h"

namespace {

constexpr unsigned kReconnectFirstS = 1;
constexpr unsigned kReconnectMaxS = 30;
// How long a stop waits for the broker to take its last messages.
constexpr auto kStopFlush = std::chrono::seconds(2);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttClient::MqttClient(const MqttSettings& settings, LogHandler log)
    : settings_(settings), log_(std::move(log)) {}

MqttClient::~MqttClient() {
  // The library's thread must be gone before its client is destroyed. mosq_ is null if start()
  // never ran.
  stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttClient::subscribe(const std::string& pattern, MessageHandler handler) {
  // Stored without a lock, as the library's thread, which reads both, does not run yet. A second
  // call replaces the pattern.
  pattern_ = pattern;
  handler_ = std::move(handler);
}

bool MqttClient::start(std::string* error) {
  init_library();
  // The clean session (true) makes the broker forget subscriptions between connections, which is
  // why connected_now() subscribes each time.
  mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "mqtt: cannot create the client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  const std::string will_topic = service_availability_topic(settings_);
  // The broker publishes this will if the connection dies without a disconnect. It has to be set
  // before connecting; 7 is the length of "offline".
  int rc = mosquitto_will_set(mosq_, will_topic.c_str(), 7, "offline", 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, settings_.username.c_str(),
        settings_.password_file.empty() ? nullptr : settings_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
    // The broker's certificate is checked against the CA file, its name against the URL.
    rc = mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_reconnect_delay_set(mosq_, kReconnectFirstS, kReconnectMaxS, true);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("mqtt: ") + mosquitto_strerror(rc);
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::on_subscribe);
  mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
  // A broker that is not there yet is no error: the loop keeps trying.
  rc =
      mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port, settings_.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    log_("mqtt: " + settings_.url + ": " + mosquitto_strerror(rc) + "; trying again");
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("mqtt: ") + mosquitto_strerror(rc);
    return false;
  }
  running_ = true;
  return true;
}

void MqttClient::stop() {
  if (!running_) return;
  running_ = false;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_.load()) {
      // Held across the publish: on_publish() could otherwise run before last_mid_ is set, and the
      // acknowledgement would be missed.
      std::lock_guard<std::mutex> acked(acked_mutex_);
      // A proper disconnect makes the broker discard the will, so "offline" has to be published
      // here.
      sent = publish(service_availability_topic(settings_), "offline", 1, true, &last_mid_);
      last_acked_ = false;
    }
  }
  // A disconnect right after the publish could end the loop before the offline states
  // leave: retained "online" topics would then outlive the service.
  if (sent) {
    std::unique_lock<std::mutex> lock(acked_mutex_);
    acked_.wait_for(lock, kStopFlush, [this] { return last_acked_ || !connected_.load(); });
  }
  // The order matters: mosquitto_loop_stop without force waits for the thread, which ends only
  // after the disconnect.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  connected_.store(false);
}

void MqttClient::retain(const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept first, so the payload survives a publish that fails or cannot be tried; three updates
  // while offline leave one, the latest, for the next connect.
  retained_[topic] = payload;
  if (connected_.load()) publish(topic, payload, settings_.qos, true);
}

void MqttClient::send(const std::string& topic, const std::string& payload, int qos) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A message goes straight out only when the queue is empty, else it would overtake older ones. A
  // failed publish falls through to the queue.
  if (connected_.load() && queue_.empty() && publish(topic, payload, qos, false)) return;
  if (queue_.size() >= settings_.queue_limit) {
    queue_.pop_front();
    dropped_.fetch_add(1);
  }
  queue_.push_back({topic, payload, qos});
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                         int* mid) {
  // Callers hold mutex_. True means the library took the message, not that the broker has it.
  return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

void MqttClient::connected_now() {
  // Held for the whole replay, so a retain() from another thread waits and its newer payload goes
  // out after the stored one. The log handler runs under it too and must not call retain() or
  // send().
  std::lock_guard<std::mutex> lock(mutex_);
  connected_.store(true);
  connects_.fetch_add(1);
  refusals_logged_ = 0;
  if (!pattern_.empty()) mosquitto_subscribe(mosq_, nullptr, pattern_.c_str(), settings_.qos);
  publish(service_availability_topic(settings_), "online", 1, true);
  for (const auto& r : retained_) publish(r.first, r.second, settings_.qos, true);
  while (!queue_.empty()) {
    const Pending& p = queue_.front();
    // On failure the message stays at the front and the rest wait behind it, in order, for the
    // next connect.
    if (!publish(p.topic, p.payload, p.qos, false)) break;
    queue_.pop_front();
  }
  const std::uint64_t drops = dropped_.load();
  std::string line = "mqtt: connected to " + settings_.url;
  // Only the drops since the last report are told: 12 in all with 5 already reported gives 7.
  if (drops != reported_drops_) {
    line += "; " + std::to_string(drops - reported_drops_) +
            " queued messages were dropped while the broker was away";
    reported_drops_ = drops;
  }
  log_(line);
}

void MqttClient::on_connect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc == 0) {
    c->connected_now();
    return;
  }
  // Said once per run of refusals: the loop tries again after its delay.
  if (c->refusals_logged_++ == 0) {
    c->log_("mqtt: " + c->settings_.url +
            " refused the connection: " + mosquitto_connack_string(rc));
  }
}

void MqttClient::on_disconnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  c->subscribed_.store(false);
  // The old value tells a lost connection from an attempt that never succeeded, which is not
  // logged as a loss.
  const bool was = c->connected_.exchange(false);
  {
    // A stop waiting for its last message's acknowledgement waits no more.
    std::lock_guard<std::mutex> lock(c->acked_mutex_);
    c->acked_.notify_all();
  }
  if (was && rc != 0) {
    c->log_("mqtt: lost " + c->settings_.url + " (" + mosquitto_strerror(rc) + "); reconnecting");
  }
}

void MqttClient::on_publish(struct mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> lock(c->acked_mutex_);
  if (mid != c->last_mid_) return;
  c->last_acked_ = true;
  c->acked_.notify_all();
}

void MqttClient::on_subscribe(struct mosquitto*, void* self, int, int, const int*) {
  static_cast<MqttClient*>(self)->subscribed_.store(true);
}

void MqttClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->handler_ || m->topic == nullptr) return;
  // The payload has no terminating zero and can be null when empty, so its length decides.
  const std::string payload = m->payloadlen > 0
                                  ? std::string(static_cast<const char*>(m->payload),
                                                static_cast<std::size_t>(m->payloadlen))
                                  : std::string();
  c->handler_(m->topic, payload, m->retain);
}
