#pragma once
// Where one meter's device hands the host what it has: alarm changes and analog reports
// become events of that meter, history records go to the history writer with its data id
// (never waiting for the database).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"
#include "host_sink.h"

class EventBus;
class HistoryWriter;

class MeterSink : public HostSink {
 public:
  MeterSink(std::string line, std::uint32_t data_id, EventBus& bus, HistoryWriter* history)
      : line_(std::move(line)), data_id_(data_id), bus_(bus), history_(history) {}

  void on_publish(std::uint32_t data_id, int kind, const unsigned char* data, int length,
                  bool flag) override;
  void on_history(std::uint32_t data_id, const unsigned char* data, int length) override;
  void on_ao_report(std::uint32_t data_id, const std::string& signal_id, float value) override;
  bool on_batch(std::uint32_t data_id, const std::vector<rule_value>& batch) override;

  // The round that the device's events belong to.
  void set_round(long round) { round_.store(round); }
  // While a stored record is restored, the round it runs is not stored again.
  void set_restoring(bool restoring) { restoring_.store(restoring); }
  // The record the device published last; empty before the first.
  std::vector<unsigned char> latest_record();

 private:
  Event event(EventKind kind) const;

  const std::string line_;
  const std::uint32_t data_id_;
  EventBus& bus_;
  HistoryWriter* history_;  // null: no history kept
  std::atomic<long> round_{0};
  std::atomic<bool> restoring_{false};
  std::atomic<int> last_kind_{0};
  std::mutex mutex_;
  std::vector<unsigned char> record_;
};
