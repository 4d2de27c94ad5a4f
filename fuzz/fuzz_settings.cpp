#include <json/reader.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "fuzz_rig.h"
#include "fuzz_targets.h"

namespace qm412c_fuzz {
namespace {

// The names a rule file is looked for by: by data id or by device type, in "./ini/" or
// "./ini/halvik/", ".yaml" or ".ini".
constexpr const char* kRuleFiles[] = {
    "ini/17.yaml",
    "ini/17.ini",
    "ini/halvik_presk_qm412c.yaml",
    "ini/halvik_presk_qm412c.ini",
    "ini/halvik/17.yaml",
    "ini/halvik/17.ini",
    "ini/halvik/halvik_presk_qm412c.yaml",
    "ini/halvik/halvik_presk_qm412c.ini",
};

// One temporary working directory for the whole process, entered for each input and left
// again, so that the rule files are found where the device looks.
class RuleDir {
 public:
  RuleDir() : previous_(std::filesystem::current_path()) {
    static const std::filesystem::path dir = [] {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "qm412c-fuzz-XXXXXX").string();
      require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
      return std::filesystem::path(pattern);
    }();
    std::filesystem::current_path(dir);
    std::error_code ignored;
    std::filesystem::remove_all("ini", ignored);
  }
  ~RuleDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  RuleDir(const RuleDir&) = delete;
  RuleDir& operator=(const RuleDir&) = delete;

  void write(const char* relative, const std::vector<std::uint8_t>& text) const {
    const std::filesystem::path file(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(text.data()),
               static_cast<std::streamsize>(text.size()));
  }

 private:
  std::filesystem::path previous_;
};

// The settings as the host would hand them: parsed JSON, or, for text that is none, the
// text itself as a JSON string.
Json::Value settings_from(const std::vector<std::uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return value;
  } catch (const Json::Exception&) {
    // Nesting past the reader's limit: the host would have no settings to give either.
  }
  return Json::Value(text);
}

// InitSetting, letting through only the rule-file reader's exceptions; false after one.
bool init(FuzzRig& rig, const Json::Value& settings) {
  try {
    rig.device->InitSetting(settings);
    return true;
  } catch (const boost::property_tree::ini_parser_error&) {
  } catch (const boost::property_tree::ptree_bad_path&) {
  }
  return false;
}

}  // namespace

int fuzz_settings(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t selector = input.byte();
  const Json::Value settings = settings_from(input.bytes(input.u16()));
  const std::vector<std::uint8_t> rule_file = input.rest();

  RuleDir dir;
  if (selector & 0x08) dir.write(kRuleFiles[selector & 0x07], rule_file);
  FuzzRig rig;
  init(rig, settings);
  rig.round(1.0f);
  rig.check();
  // Loaded once more, as a host does when the settings change, then a round that crosses
  // whatever the limits were.
  init(rig, settings);
  rig.round(1.0e6f);
  rig.round(-1.0e6f);
  rig.check();
  return 0;
}

}  // namespace qm412c_fuzz
