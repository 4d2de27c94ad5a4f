#pragma once
// Classes and functions of the host framework are visible to every plug-in, whatever
// visibility the plug-in is built with.
#define SMD_API __attribute__((visibility("default")))
