#pragma once
#include <string>
#include <tuple>

// One alarm limit of one signal: alarm id, limit, recovery value, current state, level.
// The evaluation reads the fields by position.
using SignalThreshold = std::tuple<std::string, float, float, bool, int>;

enum SignalThresholdField { kAlarmId = 0, kThreshold, kRecoverValue, kAlarmed, kLevel };
