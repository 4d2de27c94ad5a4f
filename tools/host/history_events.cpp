/*
 * Passes failures, drops and recoveries straight on to the host's report; history_stored keeps its
 * empty default, so a batch that went in well produces no report here.
 */
#include "history_events.h"

#include "host_report.h"

void HistoryEvents::history_failed(std::uint32_t data_id, const std::string& reason,
                                   std::size_t records, std::size_t queued) {
  report_.history_error(data_id, reason, records, queued);
}

void HistoryEvents::history_dropped(std::uint32_t data_id, std::size_t records,
                                    std::uint64_t dropped) {
  report_.history_dropped(data_id, records, dropped);
}

void HistoryEvents::history_recovered(std::size_t records) {
  report_.history_recovered(records);
}
