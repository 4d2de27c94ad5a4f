/*
 * Turns one meter's device callbacks into bus events and history records. The latest published
 * record and its kind are kept here, so that the line thread can attach the values to its round
 * event and a history save can be stored under the right kind.
 */
#include "meter_sink.h"

#include <ctime>

#include "event.h"
#include "event_bus.h"
#include "history_writer.h"

void MeterSink::on_publish(std::uint32_t, int kind, const unsigned char* data, int length, bool) {
  // Kept even when the publication carries no data; the last record then stays.
  last_kind_.store(kind);
  if (data == nullptr || length <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  record_.assign(data, data + length);
}

std::vector<unsigned char> MeterSink::latest_record() {
  // The copy is made under the lock, so a publication meanwhile cannot change it halfway.
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void MeterSink::on_history(std::uint32_t data_id, const unsigned char* data, int length) {
  if (history_ == nullptr || restoring_.load()) return;
  // The device saves what it has just published; the kind is that publication's.
  history_->store(data_id, history_time_text(std::time(nullptr)), last_kind_.load(), data, length);
}

Event MeterSink::event(EventKind kind) const {
  Event e;
  e.kind = kind;
  e.line = line_;
  e.has_meter = true;
  e.data_id = data_id_;
  e.round = round_.load();
  return e;
}

void MeterSink::on_ao_report(std::uint32_t, const std::string& signal_id, float value) {
  Event e = event(EventKind::report);
  e.signal_id = signal_id;
  e.value = value;
  bus_.publish(e);
}

bool MeterSink::on_batch(std::uint32_t data_id, const std::vector<rule_value>& batch) {
  for (const rule_value& change : batch) {
    Event e = event(EventKind::alarm);
    e.alarm = AlarmChange{change.alarm_id,   change.signal_name, change.level,
                          change.value_text, change.alarm_text,  change.alarmed};
    bus_.publish(e);
  }
  // The base class still gets the whole batch, after one event per change.
  return HostSink::on_batch(data_id, batch);
}
