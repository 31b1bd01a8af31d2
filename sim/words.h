#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The words of a console line or a fault description, split at blanks.
std::vector<std::string_view> split_words(std::string_view text);

// A whole word read as a decimal number in [low, high].
std::optional<long> parse_number(std::string_view word, long low, long high);
