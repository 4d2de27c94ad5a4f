#pragma once
// The control commands the host itself gives a device: its snapshot text (801) and the
// outcome of its latest write.
#include <string>

class SMDSPDevice;

// Command 801's text without its line feed; "null" when the device gives none.
std::string snapshot_text(SMDSPDevice& device);
// The latest write's outcome: 1 confirmed, 3 not confirmed, -1 pending or no answer.
int write_outcome(SMDSPDevice& device);
