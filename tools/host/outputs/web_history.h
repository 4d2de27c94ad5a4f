#pragma once
// Plots from the history file: chosen signals of one meter over a span, each stored round
// decoded the way the live values are, so that a point equals the value published for
// that round. A longer pause between two rounds than the gap allows becomes a gap (a point
// of nulls) that a plot does not draw across.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct PlotQuery {
  std::uint32_t data_id = 0;
  std::vector<std::string> signals;  // by snapshot name
  std::time_t from = 0;              // included
  std::time_t to = 0;                // included
  long long gap_s = 10;              // a longer pause between two rounds is a gap
  std::size_t max_points = 2000;     // past this, every k-th round is kept
};

// {"t": [Unix ms, ...], "series": [{"name", "values": [...]}], "rounds": stored rounds in the
// span}; a gap is a time between two rounds with every value null. Opens `path` read-only;
// false with `error` when it cannot.
bool history_plot(const std::string& path, const PlotQuery& query, Json::Value* out,
                  std::string* error);
