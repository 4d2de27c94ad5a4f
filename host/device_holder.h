#pragma once
// Who holds a device open: best effort, for the message of a port found in use.
#include <string>

#include "smd_api.h"

// "process 1234 (qm412c-host)" for the process holding an advisory lock on `path`, else for
// a process with `path` open; empty when none can be found (another user's processes
// cannot be seen without privileges).
SMD_API std::string describe_device_holder(const std::string& path);
