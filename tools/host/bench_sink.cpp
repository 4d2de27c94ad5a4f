#include "bench_sink.h"

#include "history_store.h"
#include "host_report.h"

void BenchSink::on_publish(std::uint32_t, int kind, const unsigned char*, int, bool) {
  last_kind_.store(kind);
  ++published_;
}

void BenchSink::on_history(std::uint32_t data_id, const unsigned char* data, int length) {
  if (history_ == nullptr || !history_->is_open() || restoring_.load()) return;
  std::string error;
  // The device saves what it has just published; the kind is that publication's.
  if (!history_->save(data_id, last_kind_.load(), data, length, &error)) {
    report_.note("history: " + error);
  }
}

void BenchSink::on_ao_report(std::uint32_t, const std::string& signal_id, float value) {
  report_.analog_report(signal_id, value);
}

bool BenchSink::on_batch(std::uint32_t data_id, const std::vector<rule_value>& batch) {
  for (const rule_value& change : batch) report_.alarm(change);
  return HostSink::on_batch(data_id, batch);
}
