#pragma once
// Where the bench host receives what the device hands it: alarm changes and analog
// reports go to the report, history records to the history writer (never waiting for it).
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host_sink.h"

class HistoryWriter;
class HostReport;

class BenchSink : public HostSink {
 public:
  BenchSink(HostReport& report, HistoryWriter* history) : report_(report), history_(history) {}

  void on_publish(std::uint32_t data_id, int kind, const unsigned char* data, int length,
                  bool flag) override;
  void on_history(std::uint32_t data_id, const unsigned char* data, int length) override;
  void on_ao_report(std::uint32_t data_id, const std::string& signal_id, float value) override;
  bool on_batch(std::uint32_t data_id, const std::vector<rule_value>& batch) override;

  // While a stored record is restored, the round it runs is not stored again.
  void set_restoring(bool restoring) { restoring_.store(restoring); }
  long published() const { return published_.load(); }

 private:
  HostReport& report_;
  HistoryWriter* history_;
  std::atomic<bool> restoring_{false};
  std::atomic<int> last_kind_{0};
  std::atomic<long> published_{0};
};
