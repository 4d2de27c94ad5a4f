#pragma once
// The bodies of the fuzz targets: run by libFuzzer, and by the ordinary suite over the
// corpus in fuzz/corpus/<target>/. Each returns 0 and aborts on a broken invariant.
#include <cstddef>
#include <cstdint>

namespace qm412c_fuzz {

// Operations read from the input, in any order: raw frames through `process` and through
// the host's write-reply route, well-formed round starts, responses and write replies
// built from the input's bytes, RefreshStatus, and the commands that move the step machine
// (206, 210, 310, 320).
int fuzz_frames(const std::uint8_t* data, std::size_t size);

// DeviceIoControl with any code, input, input length and output capacity, between rounds;
// input and output buffers are exactly as long as stated.
int fuzz_io_control(const std::uint8_t* data, std::size_t size);

// InitSetting with any JSON settings and any rule file under one of the eight names it is
// looked for by, then rounds with what was loaded. Only the rule-file reader's own
// exceptions may leave InitSetting.
int fuzz_settings(const std::uint8_t* data, std::size_t size);

// Command 801 between rounds, cache restores of any record, and changes of any kind made
// through the address that 803 hands out: its text must be byte for byte what
// Json::FastWriter writes for the snapshot at that moment.
int fuzz_snapshot_text(const std::uint8_t* data, std::size_t size);

}  // namespace qm412c_fuzz
