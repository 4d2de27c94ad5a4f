#pragma once
// The host's virtual device: publication, history, alarm and report handling.
#include <boost/date_time/posix_time/ptime.hpp>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rule_value.h"
#include "signal_value_table.h"
#include "smd_api.h"
#include "vdevice_interface.h"

class HostSink;

class SMD_API SMDVDevice : public VDeviceInterface {
 public:
  // Per-signal analog report settings of the host.
  struct BAOSetting {
    bool absolute_enabled = false;
    float absolute_change = 0.0f;
    bool percent_enabled = false;
    float percent_change = 0.0f;
    bool periodic_enabled = false;
    float period_minutes = 0.0f;
    std::uint32_t last_report_time = 0;
    float last_report_value = 0.0f;
  };

  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* in, int in_length, void* out, int capacity,
                      int& size) override;
  bool Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
            const Json::Value& config) override;

  virtual bool SendSP(int kind, const void* data, int length, bool flag);
  virtual bool SendDelayData(int kind, const void* data, int length, int delay_seconds);
  virtual bool SendDoData(unsigned int index, int value);
  virtual int ReadDi(unsigned int index);
  virtual double ReadAi(unsigned int index);
  virtual double Get_SP_Value(unsigned int index, const std::string& name);

  bool SaveDeviceHistory(const void* data, int length);
  bool CheckThreshold(const std::string& id, const std::string& name, float value, int flag);
  bool CheckThresholdBool(int level, const std::string& signal_name, const std::string& alarm_id,
                          const std::string& value_text, const std::string& alarm_text,
                          bool alarmed, unsigned short flag);
  bool CheckAOReport(const std::string& signal_id, float value);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& batch);

  // Host-side access (bench host, tests).
  std::map<std::string, BAOSetting>& ao_settings() { return ao_settings_; }
  const boost::posix_time::ptime& last_update() const { return last_update_; }
  bool data_valid() const { return data_valid_; }
  bool check_result() const { return check_result_; }
  short round_state() const { return round_state_; }
  const std::vector<rule_value>& rule_batch() const { return rule_batch_; }

 protected:
  HostSink& sink() const;
  std::shared_ptr<SMDController> controller() const { return controller_.lock(); }

  boost::posix_time::ptime last_update_;  // unset until the first round
  bool data_valid_ = false;
  short round_state_ = 0;
  bool check_result_ = false;
  std::vector<rule_value> rule_batch_;
  std::map<std::string, BAOSetting> ao_settings_;
  std::map<std::string, int> signal_levels_;
  SignalValueTable signal_values_;

 private:
  std::weak_ptr<SMDController> controller_;
  // CheckThreshold calls since the round's batch was last handed over: their place in the
  // round, by which signal_values_ finds its entries.
  std::size_t threshold_calls_ = 0;
  // The last state the host saw per alarm id; looked up for every limit every round.
  std::unordered_map<std::string, bool> alarm_states_;
};
