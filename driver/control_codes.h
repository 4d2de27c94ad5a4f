#pragma once
// The control command codes the driver handles itself. A register write also names the
// step in which the step machine waits for its confirmation, so both share these values.
namespace qm412c {

constexpr int kWriteSingle = 206;
constexpr int kWriteMultiple = 210;
constexpr int kPayload310 = 310;
constexpr int kPayload320 = 320;
constexpr int kExportText = 801;
constexpr int kExportAddress = 803;

}  // namespace qm412c
