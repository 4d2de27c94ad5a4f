/*
 * Turns event kinds and meter states into fixed names by using the enum value as an array index.
 */
#include "event.h"

#include <cstddef>

namespace {
// In the order of the enumerations.
constexpr const char* kKindNames[] = {
    "round",     "round_failed", "error",    "state",   "alarm",     "report", "write",
    "line_down", "line_up",      "restored", "gave_up", "link_note", "note",
};
constexpr const char* kStateNames[] = {"online", "backoff", "offline"};
// This checks only the count, 13 names for note's value of 12; two swapped names would still
// compile.
static_assert(sizeof kKindNames / sizeof *kKindNames ==
                  static_cast<std::size_t>(EventKind::note) + 1,
              "a name for every kind");
}  // namespace

const char* event_kind_name(EventKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

const char* meter_state_name(MeterState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}
