#pragma once
// A round's values as the outputs show them, formed once from the record the device
// published (every signal of its snapshot, read from where the record holds it), and the
// wall-clock text every event carries.
#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "event.h"

// The shortest decimal text that reads back to `value` ("220.1"); "nan", "inf", "-inf"
// for what is not a number.
std::string shortest_text(float value);

// The record's signals as float32 with their shortest texts, in the snapshot's key order;
// null (no values) when `length` is not a record's.
std::shared_ptr<const RoundValues> record_values(const unsigned char* record, std::size_t length,
                                                 std::chrono::system_clock::time_point time);

// The values as a JSON object: each number written by its shortest text (see
// json_number), what is not a number as null, the device's stamp as text.
Json::Value values_object(const RoundValues& values);
// A JSON number that a writer with 9 significant digits writes as `text`.
Json::Value json_number(float value, const std::string& text);

// ISO 8601 local time with milliseconds and the UTC offset: 2026-03-05T07:04:09.120+08:00.
std::string iso8601(std::chrono::system_clock::time_point time);
