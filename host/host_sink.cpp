/*
 * Gives each host callback a default, so that a sink overrides only those it cares about. The
 * defaults drop their data, and an analog check answers false, so nothing is asked to be recorded.
 */
#include "host_sink.h"

HostSink::~HostSink() = default;
void HostSink::on_publish(std::uint32_t, int, const unsigned char*, int, bool) {}
void HostSink::on_history(std::uint32_t, const unsigned char*, int) {}
bool HostSink::on_check_threshold(std::uint32_t, const std::string&, const std::string&, float,
                                  int) {
  return false;
}
void HostSink::on_check_threshold_bool(std::uint32_t, int, const std::string&, const std::string&,
                                       const std::string&, const std::string&, bool,
                                       unsigned short) {}
void HostSink::on_ao_report(std::uint32_t, const std::string&, float) {}
bool HostSink::on_batch(std::uint32_t, const std::vector<rule_value>& batch) {
  return !batch.empty();
}
// Reports 0 and leaves `size` as the caller set it.
int HostSink::on_control(std::uint32_t, int, const void*, int, void*, int, int&) {
  return 0;
}
void HostSink::on_error(std::uint32_t, const std::string&) {}
