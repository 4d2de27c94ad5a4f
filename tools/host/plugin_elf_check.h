#pragma once
// Before dlopen: is the file a whole ELF shared object for the machine this program runs
// on? The loader maps a file without checking that its parts lie inside it, and a touch of
// a page past the end of a truncated file raises SIGBUS.
#include <string>

// True when `path` is one; otherwise false with `error` saying what is wrong with it.
bool check_plugin_elf(const std::string& path, std::string* error);
