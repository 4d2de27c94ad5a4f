#pragma once
// The sample settings and rule files of share/, as the tests load them.
#include <json/reader.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testing_support {

inline std::string source_path(const std::string& relative) {
  return std::string(QM412C_SOURCE_DIR) + "/" + relative;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A share/ file parsed strictly, as a host reading its settings file would.
inline Json::Value read_share_json(const std::string& name) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::istringstream in(read_text(source_path("share/" + name)));
  Json::Value value;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    throw std::runtime_error("share/" + name + ": " + errors);
  }
  return value;
}

}  // namespace testing_support
