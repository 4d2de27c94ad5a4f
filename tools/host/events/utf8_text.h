#pragma once
// Texts from outside (settings, file names, the device) may hold bytes that are no UTF-8;
// the JSON lines carry each such byte as U+FFFD, never the raw byte.
#include <json/value.h>

#include <string>

// `text` with every byte that does not belong to a well-formed UTF-8 sequence (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF) replaced by U+FFFD.
std::string valid_utf8(const std::string& text);
// `v` with every text and member name made valid UTF-8.
Json::Value valid_utf8(const Json::Value& v);
