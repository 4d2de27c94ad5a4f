/*
 * Finds or adds the name's entry and remembers it by place, unless the place skips ahead.
 */
#include "signal_value_table.h"

void SignalValueTable::set_found(std::size_t place, const std::string& name, float value) {
  const Map::iterator it = values_.try_emplace(name, 0.0f).first;
  it->second = value;
  if (place < places_.size()) {
    places_[place] = it;
  } else if (place == places_.size() && place < kMaxPlaces) {
    places_.push_back(it);
  }
}
