/*
 * Turns settings into the tables that the rounds check against. InitSetting stamps the data id
 * into the record, settles the rule mode and runs the loader of that mode: an INI file for mode 1,
 * members of "thresholdSetting" for modes 3 and 5. A JSON value of the wrong shape is skipped,
 * while an error in the rule file is thrown to the caller. CompleteRound later picks its
 * evaluation by the same b_mode_, so the settings must be loaded before the rounds that rely on
 * them.
 */
#pragma once
// Settings and alarm-rule loading of UniDataDevice; included by uni_data_device.h.
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include "c_number.h"
#include "diagnostic_line.h"
#include "rule_file_reader.h"
#include "settings_text.h"

namespace uni_data_device_detail {

// Where a rule file is looked for, in this order; the first that exists is taken.
struct RuleFileCandidate {
  const char* directory;
  bool named_by_data_id;  // else by device type
  const char* extension;
};

// The paths are relative, so the working directory of the process matters. For data id 12 and type
// "X" the search runs ./ini/12.yaml, ./ini/12.ini, ./ini/X.yaml, ./ini/X.ini, then the same four
// names under ./ini/halvik/.
constexpr RuleFileCandidate kRuleFileCandidates[] = {
    {"./ini/", true, ".yaml"},         {"./ini/", true, ".ini"},
    {"./ini/", false, ".yaml"},        {"./ini/", false, ".ini"},
    {"./ini/halvik/", true, ".yaml"},  {"./ini/halvik/", true, ".ini"},
    {"./ini/halvik/", false, ".yaml"}, {"./ini/halvik/", false, ".ini"},
};

// The four limits of a mode-5 signal, in loading order.
struct LimitKind {
  const char* value_key;
  const char* recover_key;
  const char* level_key;
  const char* suffix;
  int table;  // 0 up, 1 up2, 2 low, 3 low2
};

// The last number indexes both `tables` in LoadLimitTables and limit_texts_, so the three orders
// must change together. The suffix keeps the four alarm ids of one signal apart.
constexpr LimitKind kLimitKinds[] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", 0},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", 1},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", 2},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", 3},
};

// The three ids of a mode-3 signal, joined in this order.
constexpr const char* kIdentityKeys[] = {"NMAlarmID", "ID", "SignalNumber"};

// The size test comes first because s.size() - n would wrap around for a text shorter than the
// tail.
inline bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace uni_data_device_detail

template <typename Record, typename Base, int Kind>
bool UniDataDevice<Record, Base, Kind>::InitSetting(const Json::Value& settings) {
  using settings_text::member_of;
  using settings_text::text_of;
  const std::uint32_t id = this->DataId();
  // The id occupies the first four bytes of the record. It is copied as bytes because this
  // template knows no field of Record.
  std::memcpy(static_cast<void*>(&data_), &id, sizeof id);

  const Json::Value& app = member_of(settings, "appSetting", "appSetting");
  if (app.isObject()) {
    const Json::Value& mode = app["b_mode"];
    std::string text;
    if (!mode.isNull() && text_of(mode, "appSetting/b_mode", &text)) {
      // Text without a leading number gives 0, which matches none of the loaders below. When
      // b_mode is absent or of the wrong shape, the mode stays as it was, 1 after construction.
      b_mode_ = c_number::to_int(text);
      std::uint32_t stored;
      std::memcpy(&stored, &data_, sizeof stored);
      diagnostic_line::Line() << "InitSetting " << stored << " b_mode_:" << b_mode_;
    }
  }

  if (b_mode_ == 1) {
    LoadRuleFile();
  } else if (b_mode_ == 3) {
    LoadIdentityTables(settings);
  } else if (b_mode_ == 5) {
    LoadLimitTables(settings);
  }
  // The base class sees the settings last and alone decides the result; an exception from
  // LoadRuleFile skips this call.
  return Base::InitSetting(settings);
}

// Mode 1: the INI rule file. The reader's own exceptions leave InitSetting: the host
// relies on them to tell a broken rule file from a missing one.
template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::LoadRuleFile() {
  using namespace uni_data_device_detail;
  const std::string id = c_number::decimal(this->DataId());
  const std::string& type = this->DeviceType();
  std::string path;
  for (const RuleFileCandidate& c : kRuleFileCandidates) {
    std::string candidate =
        std::string(c.directory) + (c.named_by_data_id ? id : type) + c.extension;
    // F_OK tests existence only: an .ini that exists but cannot be read still ends the search, and
    // the reader then throws.
    if (::access(candidate.c_str(), F_OK) == 0) {
      path = std::move(candidate);
      break;
    }
  }
  if (path.empty()) {
    diagnostic_line::Line() << "data_id:" << this->DataId() << " model:" << type
                            << " b ini not found";
  }
  diagnostic_line::Line() << "parse ini/yaml filename:" << path;
  if (path.empty()) return;

  if (!ends_with(path, ".yaml")) {
    boost::property_tree::ptree tree;
    rule_file_reader::read(path, tree);
    // get_child throws when the section is absent, so a file that is read here needs both AI and
    // ALARM.
    for (const auto& entry : tree.get_child("AI")) {
      const std::string& d = entry.second.data();
      // Only the first comma splits: "a,b,c" gives id "a" and name "b,c". Without a comma the
      // whole text serves as both.
      const std::size_t p = d.find(',');
      if (p == std::string::npos) {
        ai_map_[entry.first] = std::make_pair(d, d);
      } else {
        ai_map_[entry.first] = std::make_pair(d.substr(0, p), d.substr(p + 1));
      }
    }
    for (const auto& entry : tree.get_child("ALARM")) {
      const std::string& d = entry.second.data();
      // Without a comma find gives npos, and substr then keeps the whole text.
      alarm_map_[entry.first] = d.substr(0, d.find(','));
    }
  }

  diagnostic_line::Line() << "AI " << this->DataId();
  for (const auto& entry : ai_map_) {
    diagnostic_line::Line() << "first:" << entry.first << " second:" << entry.second.first
                            << " name:" << entry.second.second;
    // RunRuleFilePass overwrites the characters at indexes 3 and 8 and skips shorter ids silently
    // in every round, so the report is made once, here.
    if (entry.second.first.size() < 9) {
      diagnostic_line::Line() << "signal id " << entry.second.first << " of " << entry.first
                              << " is shorter than 9 characters: not checked";
    }
  }
}

// Mode 3: the identity tables of "thresholdSetting".
template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::LoadIdentityTables(const Json::Value& settings) {
  using namespace uni_data_device_detail;
  using settings_text::member_of;
  using settings_text::text_of;
  diagnostic_line::Line() << "here 1";
  const Json::Value& table = member_of(settings, "thresholdSetting", "thresholdSetting");
  if (table.isNull()) return;
  if (!table.isObject()) {
    settings_text::report_shape("thresholdSetting", "not an object");
    return;
  }
  diagnostic_line::Line() << "here 2";
  for (auto it = table.begin(); it != table.end(); ++it) {
    const std::string name = it.name();
    diagnostic_line::Line() << "here " << name;
    const Json::Value& member = table[name];
    if (!member.isObject()) continue;
    const std::string where = "thresholdSetting/" + name + "/";
    std::string text;
    const Json::Value& signal_name = member["SignalName"];
    if (!signal_name.isNull() && text_of(signal_name, where + "SignalName", &text)) {
      signal_name_map_[name] = text;
    }
    std::string joined;
    // Each key adds its semicolon even when its value is missing, so the three positions stay
    // fixed: "A1", no ID and "7" join to "A1;;7;".
    for (const char* key : kIdentityKeys) {
      const Json::Value& v = member[key];
      if (v.isNull()) {
        diagnostic_line::Line() << this->DataId() << " " << key << " is missing";
      } else if (text_of(v, where + key, &text)) {
        joined += text;
      }
      joined += ";";
    }
    diagnostic_line::Line() << "mobile:" << name << ":" << joined
                            << " level:" << this->signal_levels_[name]
                            << " value:" << this->signal_values_[name];
    mobile_id_map_[name] = joined;
  }
}

// Mode 5: the four limit tables of "thresholdSetting", rebuilt from scratch.
template <typename Record, typename Base, int Kind>
void UniDataDevice<Record, Base, Kind>::LoadLimitTables(const Json::Value& settings) {
  using namespace uni_data_device_detail;
  using settings_text::non_empty_text;
  std::map<std::string, SignalThreshold>* tables[] = {&up_threshold_map_, &up2_threshold_map_,
                                                      &low_threshold_map_, &low2_threshold_map_};
  // Clearing first drops limits that the new settings no longer name. It also forgets which alarms
  // were raised, as each entry is loaded with its state false.
  for (auto* t : tables) t->clear();
  // The type is tested before the lookup because indexing a value that is neither an object nor
  // null throws.
  const Json::Value& table =
      settings.isObject() ? settings["thresholdSetting"] : Json::Value::nullSingleton();
  if (!table.isObject()) return;
  for (auto it = table.begin(); it != table.end(); ++it) {
    const Json::Value& member = *it;
    if (!member.isObject()) continue;
    const std::string where = "thresholdSetting/" + it.name() + "/";
    std::string id, name;
    // The tables are keyed by SignalName, not by the member's own name; of two members with the
    // same SignalName, the later one replaces the limits they share.
    if (!non_empty_text(member, "ID", where, &id) ||
        !non_empty_text(member, "SignalName", where, &name)) {
      continue;
    }
    for (const LimitKind& k : kLimitKinds) {
      std::string value, recover, level;
      // A limit needs all three texts; if one is missing, only that limit is dropped. With ID
      // "S7", UpValue "250.5", UpReconverValue "245" and UpAlarmLevel "2", the up table gets alarm
      // id "S7001", limit 250.5, recovery 245 and level 2.
      if (!non_empty_text(member, k.value_key, where, &value) ||
          !non_empty_text(member, k.recover_key, where, &recover) ||
          !non_empty_text(member, k.level_key, where, &level)) {
        continue;
      }
      (*tables[k.table])[name] = SignalThreshold(
          id + k.suffix, static_cast<float>(c_number::to_double(value)),
          static_cast<float>(c_number::to_double(recover)), false, c_number::to_int(level));
    }
  }
  // This must follow the filling, since form() records the table's size, and a position at or
  // beyond that size gets its text formed anew on each call.
  for (std::size_t t = 0; t < 4; ++t) limit_texts_[t].form(*tables[t]);
}
