#pragma once
// How the history store batches, queues and trims: the "history" section of the host's
// settings (the gateway file's, or the bench host's settings file). Every member is a whole
// number; an absent member keeps its default.
#include <json/value.h>

#include <string>

// The smallest size limit: a few batches and the log's share must fit.
constexpr long long kHistoryMinBytes = 256 * 1024;

struct HistorySettings {
  long long batch_interval_ms = 1000;  // a transaction at least this often while records wait
  long long batch_records = 256;       // ... or as soon as this many wait
  long long queue_records = 4096;      // unstored records kept in memory; beyond, the oldest go
  long long busy_timeout_ms = 2000;    // how long a store waits for another process's lock
  long long max_bytes = 64LL << 20;    // database and log together; 0: no limit
  long long max_age_days = 90;         // records older than this are removed; 0: no limit
};

// Reads `section` (null: all defaults). False with `error` naming the member ("history.NAME")
// for a member that is unknown, not a whole number or outside its range.
bool parse_history_settings(const Json::Value& section, HistorySettings* out, std::string* error);
