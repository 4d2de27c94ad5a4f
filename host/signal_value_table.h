#pragma once
// The host's latest value per signal name, as a map from name to float whose subscript adds
// an absent name with 0. The mode-1 pass sets every rule-file signal once a round, in the
// same order every round: `set` first tries the entry that the set at the same place of the
// previous round reached, one comparison of names instead of a search through the table.
// Entries are never removed, so a remembered entry stays valid as long as the table.
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "smd_api.h"

class SMD_API SignalValueTable {
 public:
  using Map = std::map<std::string, float>;

  float& operator[](const std::string& name) { return values_[name]; }
  // Sets the value of `name` for the `place`-th set of a round (counted from 0).
  void set(std::size_t place, const std::string& name, float value) {
    if (place < places_.size()) {
      Map::value_type& entry = *places_[place];
      if (entry.first.size() == name.size() &&
          std::memcmp(entry.first.data(), name.data(), name.size()) == 0) {
        entry.second = value;
        return;
      }
    }
    set_found(place, name, value);
  }

  Map::const_iterator find(const std::string& name) const { return values_.find(name); }
  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  // More places than this are not remembered: a caller that never ends a round does not
  // make the table grow without bound.
  static constexpr std::size_t kMaxPlaces = 4096;

  // set() when the place's entry is another name's or none yet.
  void set_found(std::size_t place, const std::string& name, float value);

  Map values_;
  std::vector<Map::iterator> places_;  // the entry each place reached last
};
