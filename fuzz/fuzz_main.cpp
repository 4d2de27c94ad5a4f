// The libFuzzer entry of one target; QM412C_FUZZ_BODY names its body.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qm412c_fuzz::QM412C_FUZZ_BODY(data, size);
}
