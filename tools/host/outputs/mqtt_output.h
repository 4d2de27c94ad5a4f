#pragma once
// The MQTT output: each meter's retained state after every round and its availability,
// the service's own availability as the connection's last will, alarms, Home Assistant
// discovery, and writes asked for on "<prefix>/<data id>/write" with their outcome on
// ".../write/result".
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"
#include "mqtt_client.h"
#include "mqtt_payloads.h"
#include "mqtt_write_request.h"
#include "published_meter.h"

class MqttOutput : public EventSink {
 public:
  MqttOutput(const MqttSettings& settings, std::vector<PublishedMeter> meters,
             WriteSubmitter submit, MqttClient::LogHandler log);

  // Publishes the discovery configs and every meter "offline" until its first round, then
  // connects in the background.
  bool start(std::string* error);

  void deliver(const Event& event) override;
  // Every meter "offline", then the service, then the connection closes.
  void finish() override;

  const MqttClient& client() const { return client_; }

 private:
  struct MeterSlot {
    PublishedMeter meter;
    std::string availability;
    // Writes taken from MQTT, in the order the line carries them out.
    std::deque<MqttWriteRequest> pending;
  };

  void on_write_request(const std::string& topic, const std::string& payload, bool retained);
  void refuse(std::uint32_t data_id, const Json::Value& id, const std::string& reason);
  void set_availability(MeterSlot& slot, MeterState state);
  void write_done(MeterSlot& slot, const Event& event);
  MeterSlot* slot(std::uint32_t data_id);

  const MqttSettings settings_;
  const WriteSubmitter submit_;
  MqttClient client_;
  std::mutex mutex_;  // the slots: events on the output's thread, requests on the client's
  std::map<std::uint32_t, MeterSlot> slots_;
  std::uint64_t next_tag_ = 0;
};
