/*
 * Passes the device's callbacks on to the report and the history writer. on_publish leaves its
 * kind in last_kind_ for the on_history call that follows, so the two must come in that order.
 */
#include "bench_sink.h"

#include <ctime>

#include "history_writer.h"
#include "host_report.h"

void BenchSink::on_publish(std::uint32_t, int kind, const unsigned char*, int, bool) {
  last_kind_.store(kind);
  ++published_;
}

void BenchSink::on_history(std::uint32_t data_id, const unsigned char* data, int length) {
  if (history_ == nullptr || restoring_.load()) return;
  // The device saves what it has just published; the kind is that publication's.
  history_->store(data_id, history_time_text(std::time(nullptr)), last_kind_.load(), data, length);
}

void BenchSink::on_ao_report(std::uint32_t, const std::string& signal_id, float value) {
  report_.analog_report(signal_id, value);
}

bool BenchSink::on_batch(std::uint32_t data_id, const std::vector<rule_value>& batch) {
  // The changes are reported before the base class handles the batch, whatever it returns.
  for (const rule_value& change : batch) report_.alarm(change);
  return HostSink::on_batch(data_id, batch);
}
