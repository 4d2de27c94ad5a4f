#pragma once
// What the history writer has to say, told to the host's user as report lines or events.
#include "history_writer.h"

class HostReport;

class HistoryEvents : public HistoryListener {
 public:
  explicit HistoryEvents(HostReport& report) : report_(report) {}

  void history_failed(std::uint32_t data_id, const std::string& reason, std::size_t records,
                      std::size_t queued) override;
  void history_dropped(std::uint32_t data_id, std::size_t records, std::uint64_t dropped) override;
  void history_recovered(std::size_t records) override;

 private:
  HostReport& report_;
};
