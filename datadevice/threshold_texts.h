#pragma once
// Texts of the mode-5 evaluation, formed once: the text of a signal's value once a round,
// however many of the four limit tables name the signal, and the text of a limit's
// threshold once its alarm is raised. Both are texts of a float alone, so a text is reused
// only for the very float (bit for bit) that it was formed for, and is formed anew for any
// other: whatever changes a table or the snapshot, no stale text can come out.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "float_text.h"
#include "signal_threshold.h"

namespace threshold_texts {

inline std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// One formed text; `length` 0 marks a slot that holds none.
struct Slot {
  std::uint32_t bits = 0;
  std::uint8_t length = 0;
  char text[float_text::kMaxLength] = {};

  void form(std::uint32_t value_bits, float value) {
    bits = value_bits;
    length = static_cast<std::uint8_t>(float_text::format(value, text));
  }
  std::string str() const { return std::string(text, length); }
};

// Value texts of the current round, in a small open-addressed table.
class ValueTexts {
 public:
  // Texts formed before are not reused after this.
  void new_round() {
    if (++round_ == 0) {  // the stamps wrapped: forget them all
      rounds_.fill(0);
      round_ = 1;
    }
  }

  std::string text(float value) {
    const std::uint32_t bits = bits_of(value);
    const std::size_t home = (bits * 2654435761u) >> (32 - kSlotBits);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe) {
      const std::size_t i = (home + probe) & (kSlots - 1);
      if (rounds_[i] != round_) return take(i, bits, value);
      if (slots_[i].bits == bits) return slots_[i].str();
    }
    return take(home, bits, value);
  }

 private:
  static constexpr unsigned kSlotBits = 7;  // room for the 98 signals of a snapshot
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::size_t kMaxProbes = 8;

  std::string take(std::size_t i, std::uint32_t bits, float value) {
    slots_[i].form(bits, value);
    rounds_[i] = round_;
    return slots_[i].str();
  }

  std::array<Slot, kSlots> slots_{};
  std::array<std::uint32_t, kSlots> rounds_{};  // the round each slot was formed in
  std::uint32_t round_ = 1;
};

// The threshold texts of one limit table, in the table's key order, each formed when an
// alarm of its limit is first raised: a table none of whose limits is ever reached holds
// no texts.
class LimitTexts {
 public:
  void form(const std::map<std::string, SignalThreshold>& table) {
    entries_ = table.size();
    std::vector<Slot>().swap(slots_);
  }

  // The text of `threshold`, the limit of the table's entry at `position`.
  std::string text(std::size_t position, float threshold) {
    const std::uint32_t bits = bits_of(threshold);
    if (position >= entries_) return float_text::text(threshold);
    if (slots_.empty()) slots_.assign(entries_, Slot());
    Slot& s = slots_[position];
    if (s.length == 0 || s.bits != bits) s.form(bits, threshold);
    return s.str();
  }

 private:
  std::size_t entries_ = 0;
  std::vector<Slot> slots_;  // empty until the first text is asked for
};

}  // namespace threshold_texts
