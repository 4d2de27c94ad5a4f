/*
 * Feeds meter events into an MQTT client and turns MQTT write requests into submitted commands.
 * Each meter has a slot keyed by data id, holding its last published availability and its writes
 * still awaiting an outcome. Events come in through deliver and become retained states, alarms or
 * write results; requests come in through the subscription set up in start. A request that is
 * accepted gets a tag and waits in its slot until an event with that tag arrives. Both paths touch
 * the slots, so both hold mutex_ while they do.
 */
#include "mqtt_output.h"

#include <cstdlib>

#include "host_report.h"
#include "round_values.h"

namespace {

constexpr int kAlarmQos = 1;  // alarms and write results: at least once

}  // namespace

MqttOutput::MqttOutput(const MqttSettings& settings, std::vector<PublishedMeter> meters,
                       WriteSubmitter submit, MqttClient::LogHandler log)
    : settings_(settings), submit_(std::move(submit)), client_(settings, std::move(log)) {
  for (PublishedMeter& m : meters) {
    const std::uint32_t id = m.data_id;
    // When two meters share a data id, the later one replaces the earlier.
    slots_[id].meter = std::move(m);
  }
}

bool MqttOutput::start(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : slots_) {
      MeterSlot& s = entry.second;
      if (settings_.discovery) {
        for (const DiscoveryMessage& m :
             discovery_messages(settings_, s.meter.data_id, s.meter.device_type)) {
          client_.retain(m.topic, m.payload);
        }
      }
      // Set directly rather than through set_availability, so the word is published whatever the
      // slot held before.
      s.availability = "offline";
      client_.retain(meter_topic(settings_, s.meter.data_id, "availability"), s.availability);
    }
  }
  client_.subscribe(settings_.prefix + "/+/write",
                    [this](const std::string& topic, const std::string& payload, bool retained) {
                      on_write_request(topic, payload, retained);
                    });
  // Comes last, so the retained messages and the subscription are handed to the client before it
  // starts.
  return client_.start(error);
}

// The caller holds mutex_. The pointer stays valid because slots are added in the constructor
// alone and a std::map does not move its entries.
MqttOutput::MeterSlot* MqttOutput::slot(std::uint32_t data_id) {
  const auto it = slots_.find(data_id);
  return it == slots_.end() ? nullptr : &it->second;
}

void MqttOutput::set_availability(MeterSlot& slot, MeterState state) {
  const char* word = state == MeterState::online ? "online" : "offline";
  // The slot remembers the last word published, so a meter that stays online does not send
  // "online" again after each round. The caller must hold mutex_.
  if (slot.availability == word) return;
  slot.availability = word;
  client_.retain(meter_topic(settings_, slot.meter.data_id, "availability"), word);
}

void MqttOutput::deliver(const Event& event) {
  if (!event.has_meter) return;
  std::lock_guard<std::mutex> lock(mutex_);
  MeterSlot* s = slot(event.data_id);
  if (s == nullptr) return;
  switch (event.kind) {
    case EventKind::round:
      // A round without values leaves the earlier retained state standing and still updates the
      // availability.
      if (event.values) {
        client_.retain(meter_topic(settings_, event.data_id, "state"),
                       state_payload(iso8601(event.values->time), event.round,
                                     meter_state_name(event.state), event.values->values));
      }
      set_availability(*s, event.state);
      break;
    case EventKind::round_failed:
    case EventKind::state:
      set_availability(*s, event.state);
      break;
    case EventKind::alarm:
      client_.send(meter_topic(settings_, event.data_id, "alarm"),
                   alarm_payload(iso8601(event.time), event.alarm), kAlarmQos);
      break;
    case EventKind::write:
      write_done(*s, event);
      break;
    default:
      break;
  }
}

void MqttOutput::write_done(MeterSlot& slot, const Event& event) {
  // Writes of other origins (the command line) are not this output's to answer, even with
  // the same register and values: a request is known by the tag it was submitted with.
  const WriteDone& w = event.write;
  // Tags are handed out from 1, so an event with tag 0 matches nothing and is ignored. The whole
  // queue is searched, not just its front.
  auto it = slot.pending.begin();
  while (it != slot.pending.end() && (w.tag == 0 || it->command.tag != w.tag)) ++it;
  if (it == slot.pending.end()) return;
  WriteResult result;
  result.id = it->id;
  // The id is copied out first because the erase destroys the entry it points to.
  slot.pending.erase(it);
  result.outcome = write_outcome_text(w.result);
  result.reply = w.note;
  result.command = w.command;
  result.address = w.address;
  result.values = w.values;
  client_.send(meter_topic(settings_, slot.meter.data_id, "write/result"),
               write_result_payload(result), kAlarmQos);
}

void MqttOutput::refuse(std::uint32_t data_id, const Json::Value& id, const std::string& reason) {
  WriteResult result;
  result.id = id;
  result.outcome = "refused";
  result.reason = reason;
  client_.send(meter_topic(settings_, data_id, "write/result"), write_result_payload(result),
               kAlarmQos);
}

void MqttOutput::on_write_request(const std::string& topic, const std::string& payload,
                                  bool retained) {
  // An empty message is how a retained request is cleared from the broker: nothing asked.
  if (payload.empty()) return;
  // "<prefix>/<data id>/write", the data id in plain decimal.
  const std::string head = settings_.prefix + "/";
  const std::string tail = "/write";
  // The length test goes first: it keeps the subtraction below from wrapping and leaves at least
  // one character for the id. With prefix "plant", "plant/17/write" has 14 characters, 6 for the
  // head and 6 for the tail, so the id is the 2 between.
  if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return;
  }
  const std::string id_text = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  // The largest 32-bit number, 4294967295, has ten digits. Capping the length there also keeps
  // strtoull from overflowing; 4294967296 still gets through here and is dropped by the range test
  // below.
  if (id_text.empty() || id_text.size() > 10 ||
      id_text.find_first_not_of("0123456789") != std::string::npos) {
    return;
  }
  const unsigned long long data_id = std::strtoull(id_text.c_str(), nullptr, 10);
  if (data_id > 0xFFFFFFFFull) return;
  const auto id32 = static_cast<std::uint32_t>(data_id);

  MqttWriteRequest request;
  std::string reason;
  // Parsed before the meter is checked, since every refusal below echoes the request's id, which
  // the parser may have found even when it fails.
  const bool parsed = parse_mqtt_write_request(payload, &request, &reason);
  std::lock_guard<std::mutex> lock(mutex_);
  MeterSlot* s = slot(id32);
  if (s == nullptr) {
    refuse(id32, request.id, "no meter with data id " + id_text);
  } else if (retained) {
    // A retained request would be carried out again at every connect.
    refuse(id32, request.id, "a retained write request is not carried out");
  } else if (!s->meter.allow_writes) {
    refuse(id32, request.id, "writes are not allowed for this meter");
  } else if (!parsed) {
    refuse(id32, request.id, reason);
  } else {
    request.command.tag = ++next_tag_;
    // Queued before it is submitted, with mutex_ held throughout, so an outcome delivered from
    // another thread waits until the entry is there to be found. For the same reason submit_ must
    // not call deliver on this thread.
    s->pending.push_back(request);
    if (!submit_ || !submit_(id32, request.command, &reason)) {
      // The lock has not been released since the push, so the last entry is still this request.
      s->pending.pop_back();
      refuse(id32, request.id, submit_ ? reason : "this gateway takes no writes");
    }
  }
}

void MqttOutput::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : slots_) set_availability(entry.second, MeterState::offline);
  }
  // Called after mutex_ is released, so a request handler waiting for the lock can still finish.
  client_.stop();
}
