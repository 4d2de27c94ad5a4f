// The built plug-in as the host takes it: loaded with every symbol bound at once, its one
// entry found under its plain name, devices made and deleted through the host's classes.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "halvik_presk_qm412c_provider.h"
#include "smd_sp_device.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The names the library's dynamic symbol table defines for others to bind, and its
// shared-object name; read from the file, every offset checked against its size.
struct Exports {
  std::set<std::string> defined;
  std::set<std::string> undefined;  // what the library binds from others
  std::string soname;
  std::string fault;
};

template <typename T>
bool read_at(const std::vector<char>& file, std::size_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

std::string text_at(const std::vector<char>& file, std::size_t table, std::size_t size,
                    std::size_t index) {
  if (index >= size || table > file.size() || file.size() - table < size) return "";
  const char* begin = file.data() + table + index;
  const void* end = std::memchr(begin, '\0', size - index);
  return end == nullptr ? "" : std::string(begin, static_cast<const char*>(end));
}

Exports read_exports(const char* path) {
  Exports e;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  ElfW(Ehdr) header;
  if (!read_at(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    e.fault = "not an ELF file";
    return e;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!read_at(file, header.e_shoff + i * sizeof(ElfW(Shdr)), &sections[i])) {
      e.fault = "section header out of the file";
      return e;
    }
  }
  for (const ElfW(Shdr) & s : sections) {
    if ((s.sh_type != SHT_DYNSYM && s.sh_type != SHT_DYNAMIC) || s.sh_link >= sections.size()) {
      continue;
    }
    const ElfW(Shdr)& strings = sections[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      for (std::size_t off = 0; off + sizeof(ElfW(Sym)) <= s.sh_size; off += sizeof(ElfW(Sym))) {
        ElfW(Sym) sym;
        if (!read_at(file, s.sh_offset + off, &sym)) break;
        // Binding and visibility sit in the same bits in 32- and 64-bit files.
        const unsigned bind = ELF32_ST_BIND(sym.st_info);
        const unsigned visibility = ELF32_ST_VISIBILITY(sym.st_other);
        const bool visible = visibility == STV_DEFAULT || visibility == STV_PROTECTED;
        if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) && visible) {
          e.defined.insert(text_at(file, strings.sh_offset, strings.sh_size, sym.st_name));
        } else if (sym.st_shndx == SHN_UNDEF && sym.st_name != 0) {
          e.undefined.insert(text_at(file, strings.sh_offset, strings.sh_size, sym.st_name));
        }
      }
    } else {
      for (std::size_t off = 0; off + sizeof(ElfW(Dyn)) <= s.sh_size; off += sizeof(ElfW(Dyn))) {
        ElfW(Dyn) dyn;
        if (!read_at(file, s.sh_offset + off, &dyn) || dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_SONAME) {
          e.soname = text_at(file, strings.sh_offset, strings.sh_size, dyn.d_un.d_val);
        }
      }
    }
  }
  return e;
}

// The library, loaded as the host loads it, for one test.
class Plugin {
 public:
  Plugin() {
    dlerror();
    handle_ = dlopen(QM412C_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = dlerror();
  }
  ~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  void* handle() const { return handle_; }
  const std::string& error() const { return error_; }
  // The symbol's address, or null with dlerror's text in `error`.
  void* find(const char* name, std::string* error) const {
    dlerror();
    void* p = dlsym(handle_, name);
    const char* e = dlerror();
    *error = e == nullptr ? "" : e;
    return e == nullptr ? p : nullptr;
  }
  get_providers_fn entry(std::string* error) const {
    return reinterpret_cast<get_providers_fn>(find(kGetProvidersSymbol, error));
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace

TEST(PluginLoad, LibraryExportsOnlyItsPlainEntry) {
  const Exports e = read_exports(QM412C_PLUGIN_PATH);
  ASSERT_EQ(e.fault, "");
  EXPECT_EQ(e.defined, std::set<std::string>{"get_providers"});
  EXPECT_EQ(e.soname, "halvik_presk_qm412c.so");

  Plugin plugin;
  ASSERT_NE(plugin.handle(), nullptr) << plugin.error();
  std::string error;
  EXPECT_NE(plugin.entry(&error), nullptr) << error;
  // Decorated names of the entry and of the driver's own code do not resolve.
  for (const char* hidden : {"_Z13get_providersv", "_ZN19HALVIK_PRESK_QM412CC1Ev",
                             "_ZNK27HALVIK_PRESK_QM412CProvider6createEv"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(plugin.find(hidden, &error), nullptr);
    EXPECT_NE(error, "");
  }
}

// The host's classes and functions that a plug-in may use: the virtual operations of its
// device classes, their constructors and destructors, and the operations and members the
// driver relies on. Another host providing these can build and load the plug-in.
const char* const kHostClasses[] = {"VDeviceInterface", "SMDVDevice",    "SMDSPDevice", "SPModbus",
                                    "SMDController",    "ModbusContext", "HostSink",    "smd"};
const char* const kHostOperations[] = {
    "Get_Value", "LoadFromCache", "DataId", "DeviceType", "DeviceIoControl", "RoundDone",
    "UseControllerDb", "Reset", "InitV", "Init", "InitSetting", "IsSupportDevice",
    "GetChildVDevice", "GetAllChildVDevices", "SendSP", "SendDelayData", "SendDoData", "ReadDi",
    "ReadAi", "Get_SP_Value", "RefreshStatus", "process", "IsProcessing", "IsStalled", "SendData",
    "SendParityData", "OpenPort", "ClosePort", "process_payload", "on_error",
    "modbus_write_register", "modbus_write_registers", "finish_message", "SaveDeviceHistory",
    "CheckThreshold", "CheckThresholdBool", "CheckAOReport", "DoBatchCheckThreshold", "get_ttime",
    // The base class's construction and destruction.
    "SPModbus", "~SPModbus"};

// For a demangled host symbol, the host name it binds: "Class::member", a host function,
// or the class of its type information; empty for a symbol that is not the host's.
std::string host_name(const std::string& symbol) {
  for (const char* prefix : {"typeinfo for ", "vtable for ", "typeinfo name for "}) {
    const std::string p(prefix);
    if (symbol.compare(0, p.size(), p) == 0) {
      const std::string type = symbol.substr(p.size());
      for (const char* c : kHostClasses) {
        if (type == c) return "type " + type;
      }
      return "";
    }
  }
  std::string name = symbol.substr(0, symbol.find('('));
  const std::size_t tag = name.find("[abi:");
  if (tag != std::string::npos) name.erase(tag, name.find(']', tag) + 1 - tag);
  if (name == "get_ttime") return name;
  const std::size_t scope = name.find("::");
  if (scope == std::string::npos) return "";
  const std::string owner = name.substr(0, scope);
  for (const char* c : kHostClasses) {
    if (owner == c) return name;
  }
  return "";
}

TEST(PluginLoad, PluginUsesOnlyTheHostsDeviceOperations) {
  const Exports e = read_exports(QM412C_PLUGIN_PATH);
  ASSERT_EQ(e.fault, "");
  std::set<std::string> allowed;
  for (const char* c : kHostClasses) {
    allowed.insert(std::string("type ") + c);
    for (const char* op : kHostOperations) allowed.insert(std::string(c) + "::" + op);
  }
  allowed.insert("get_ttime");
  std::size_t host_imports = 0;
  for (const std::string& mangled : e.undefined) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    const std::string symbol = status == 0 ? demangled.get() : mangled;
    const std::string name = host_name(symbol);
    if (name.empty()) continue;
    ++host_imports;
    EXPECT_EQ(allowed.count(name), 1u) << symbol;
  }
  // The driver does use the host: a table that matched nothing would prove nothing.
  EXPECT_GT(host_imports, 10u);
}

// The clock seam of the tests is the device's own: the host's classes offer none that the
// plug-in would have to find in another host.
template <typename T, typename = void>
struct HasClockSeam : std::false_type {};
template <typename T>
struct HasClockSeam<T, std::void_t<decltype(std::declval<T&>().set_clock(nullptr))>>
    : std::true_type {};
static_assert(!HasClockSeam<SMDVDevice>::value, "no clock seam in the host's device");
static_assert(HasClockSeam<HALVIK_PRESK_QM412C>::value, "the device's own clock seam");

TEST(PluginLoad, EntryGivesOneNewProviderPerCall) {
  Plugin plugin;
  std::string error;
  const get_providers_fn get = plugin.entry(&error);
  ASSERT_NE(get, nullptr) << plugin.error() << error;

  std::vector<std::shared_ptr<Provider>> first = get();
  std::vector<std::shared_ptr<Provider>> second = get();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_NE(first[0], nullptr);
  EXPECT_EQ(first[0].use_count(), 1);
  EXPECT_NE(first[0].get(), second[0].get());
  EXPECT_TRUE(typeid(*first[0]) == typeid(HALVIK_PRESK_QM412CProvider));
}

// Devices are independent of each other and of their provider: made by one, used and
// deleted through the host's base after the provider is gone.
TEST(PluginLoad, ProviderMakesIndependentDevicesTheHostDeletes) {
  Plugin plugin;
  std::string error;
  const get_providers_fn get = plugin.entry(&error);
  ASSERT_NE(get, nullptr) << plugin.error() << error;

  std::vector<VDeviceInterface*> devices;
  {
    std::vector<std::shared_ptr<Provider>> providers = get();
    ASSERT_EQ(providers.size(), 1u);
    const auto* provider = dynamic_cast<const SMDSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(provider, nullptr);
    devices.push_back(provider->create());
    devices.push_back(provider->create());
  }
  ASSERT_NE(devices[0], nullptr);
  ASSERT_NE(devices[1], nullptr);
  EXPECT_NE(devices[0], devices[1]);
  for (VDeviceInterface* device : devices) {
    EXPECT_EQ(device->DeviceType(), "halvik_presk_qm412c");
    EXPECT_TRUE(device->IsSupportDevice("halvik_presk_qm412c"));
    EXPECT_NE(dynamic_cast<SMDSPDevice*>(device), nullptr);
    // Any code the driver leaves to the host answers with the write outcome: none yet.
    std::int32_t outcome = 0;
    int size = 0;
    CaptureStdout quiet;
    device->DeviceIoControl(0, nullptr, 0, &outcome, sizeof outcome, size);
    EXPECT_EQ(outcome, -1);
    EXPECT_EQ(size, 4);
  }
  for (VDeviceInterface* device : devices) delete device;
}
