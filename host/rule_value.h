#pragma once
#include <string>

// One threshold record of a round: an alarm that changed state, or an analog value that
// crossed a host-side limit. The round's records go to the host's batch check together.
struct rule_value {
  std::string alarm_id;
  std::string signal_name;
  int level = 0;
  std::string value_text;
  std::string alarm_text;
  bool alarmed = false;
};
