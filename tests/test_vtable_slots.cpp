// The host loads the plug-in through the virtual operations' slots: their order is the
// ABI. Under the Itanium C++ ABI a pointer to a virtual member carries its vtable offset,
// so each operation's slot can be read back and pinned.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "halvik_presk_qm412c.h"

namespace {

using Device = HALVIK_PRESK_QM412C;

// A pointer to a member function as the Itanium ABI lays it out.
struct MemberPointer {
  std::ptrdiff_t ptr;
  std::ptrdiff_t adj;
};

// The vtable slot of a virtual member, or -1 when the pointer is not to a virtual one.
template <typename Fn, typename Class>
long slot_of(Fn Class::*member) {
  static_assert(sizeof member == sizeof(MemberPointer), "Itanium member-pointer layout");
  MemberPointer mp;
  std::memcpy(&mp, &member, sizeof mp);
#if defined(__arm__)
  // 32-bit ARM: ptr is the byte offset itself, and bit 0 of adj marks a virtual member.
  if ((mp.adj & 1) == 0 || (mp.adj >> 1) != 0) return -1;
  const std::ptrdiff_t offset = mp.ptr;
#else
  // Generic Itanium: ptr is 1 + the byte offset; a virtual member's ptr is odd.
  if ((mp.ptr & 1) == 0 || mp.adj != 0) return -1;
  const std::ptrdiff_t offset = mp.ptr - 1;
#endif
  if (offset % static_cast<std::ptrdiff_t>(sizeof(void*)) != 0) return -1;
  return static_cast<long>(offset / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

struct Slot {
  const char* name;
  long actual;
  long expected;
};

}  // namespace

// Every operation, from the host interface down to the data device's two hooks, at the
// slot the host calls it by. The destructor takes two slots (complete and deleting), 8
// and 9; it cannot be named by a member pointer, so Reset at 10 pins it.
TEST(VtableSlots, EveryVirtualOperationIsAtItsSlot) {
  using std::string;
  const Slot slots[] = {
      {"Get_Value", slot_of(&Device::Get_Value), 0},
      {"LoadFromCache(string)", slot_of<bool(const string&)>(&Device::LoadFromCache), 1},
      {"LoadFromCache(bytes)", slot_of<bool(const unsigned char*, int)>(&Device::LoadFromCache), 2},
      {"DataId", slot_of(&Device::DataId), 3},
      {"DeviceType", slot_of(&Device::DeviceType), 4},
      {"DeviceIoControl", slot_of(&Device::DeviceIoControl), 5},
      {"RoundDone", slot_of(&Device::RoundDone), 6},
      {"UseControllerDb", slot_of(&Device::UseControllerDb), 7},
      {"Reset", slot_of(&Device::Reset), 10},
      {"InitV", slot_of(&Device::InitV), 11},
      {"Init", slot_of(&Device::Init), 12},
      {"InitSetting", slot_of(&Device::InitSetting), 13},
      {"IsSupportDevice", slot_of(&Device::IsSupportDevice), 14},
      {"GetChildVDevice", slot_of(&Device::GetChildVDevice), 15},
      {"GetAllChildVDevices", slot_of(&Device::GetAllChildVDevices), 16},
      {"SendSP", slot_of(&Device::SendSP), 17},
      {"SendDelayData", slot_of(&Device::SendDelayData), 18},
      {"SendDoData", slot_of(&Device::SendDoData), 19},
      {"ReadDi", slot_of(&Device::ReadDi), 20},
      {"ReadAi", slot_of(&Device::ReadAi), 21},
      {"Get_SP_Value", slot_of(&Device::Get_SP_Value), 22},
      {"RefreshStatus", slot_of(&Device::RefreshStatus), 23},
      {"process", slot_of(&Device::process), 24},
      {"IsProcessing", slot_of(&Device::IsProcessing), 25},
      {"IsStalled", slot_of(&Device::IsStalled), 26},
      {"SendData", slot_of(&Device::SendData), 27},
      {"SendParityData", slot_of(&Device::SendParityData), 28},
      {"OpenPort", slot_of(&Device::OpenPort), 29},
      {"ClosePort", slot_of(&Device::ClosePort), 30},
      {"process_payload", slot_of(&Device::process_payload), 31},
      {"on_error", slot_of(&Device::on_error), 32},
      {"RunCheckThreshold", slot_of(&Device::RunCheckThreshold), 33},
      {"GenJsonData", slot_of(&Device::GenJsonData), 34},
  };
  for (const Slot& s : slots) EXPECT_EQ(s.actual, s.expected) << s.name;
}
