#pragma once
// The one reader of every JSON file a program of this tree takes (the host's settings, the
// simulator's scenario, the gateway file): whatever the file holds, a result and a message,
// never an exception.
#include <json/value.h>

#include <string>

// Nesting deeper than this is refused: no file of ours needs more than a few levels, and
// the parser and every walk over the value recurse once per level.
constexpr int kJsonDepthLimit = 100;

// Reads the JSON document in `path`. False with `error` starting "PATH: " for a file that
// cannot be read, is not JSON, is nested deeper than kJsonDepthLimit, or holds a whole
// number outside the signed 64-bit range (the member is named: "faults[0].start").
bool read_json_file(const std::string& path, Json::Value* out, std::string* error);

// `v` as a whole number within [lo, hi]; false for anything else (a text, a fraction, a
// number of any size) without throwing.
bool json_whole_number(const Json::Value& v, long long lo, long long hi, long long* out);
