#pragma once
// A meter's values as people read them: one row per quantity, one column per circuit
// (the four circuits' twenty quantities side by side), then the voltages, the frequency,
// PT and the twelve CT ratings, four to a row; columns aligned by display width, every
// value shown whatever it is (nan, inf).
#include <cstddef>
#include <string>

#include "event.h"

std::string format_values_grid(const RoundValues& values);

// Columns a text takes in a terminal: East Asian wide characters take two.
std::size_t display_width(const std::string& s);
