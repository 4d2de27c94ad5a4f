#pragma once
// Where the host delivers what its devices hand it: publication, history, alarms and
// reports. The bench host and the tests observe a device through this interface; every
// operation has a default that does nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "rule_value.h"
#include "smd_api.h"

class SMD_API HostSink {
 public:
  virtual ~HostSink();
  virtual void on_publish(std::uint32_t data_id, int kind, const unsigned char* data, int length,
                          bool flag);
  virtual void on_history(std::uint32_t data_id, const unsigned char* data, int length);
  // A mode-1 analog check; true asks the host to record it in the round's batch.
  virtual bool on_check_threshold(std::uint32_t data_id, const std::string& id,
                                  const std::string& name, float value, int flag);
  virtual void on_check_threshold_bool(std::uint32_t data_id, int level,
                                       const std::string& signal_name, const std::string& alarm_id,
                                       const std::string& value_text, const std::string& alarm_text,
                                       bool alarmed, unsigned short flag);
  virtual void on_ao_report(std::uint32_t data_id, const std::string& signal_id, float value);
  // The round's batch; the result is the host's verdict on it.
  virtual bool on_batch(std::uint32_t data_id, const std::vector<rule_value>& batch);
  // The host's own handling of a control command (the base DeviceIoControl).
  virtual int on_control(std::uint32_t data_id, int code, const void* in, int in_length, void* out,
                         int capacity, int& size);
  // A frame the Modbus layer refused, with the reason.
  virtual void on_error(std::uint32_t data_id, const std::string& reason);
};
