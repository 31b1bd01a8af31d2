#pragma once

#include <cstddef>

// Where the poll round puts what it reads, as the record's layout gives it,
// with the tables named as the simulator's console names them.
struct RecordSpan {
  const char* table;  // the simulator's console name
  int start;
  int count;
  std::size_t offset;
  bool words;
};
constexpr RecordSpan kRecordSpans[] = {
    {"ir", 1, 65, 4, true},        {"ir", 136, 9, 134, true},       {"hr", 8, 1, 152, true},
    {"hr", 13, 1, 154, true},      {"coil", 14, 1, 156, false},     {"input", 1, 11, 157, false},
    {"input", 16, 5, 168, false},  {"input", 31, 6, 173, false},    {"input", 48, 4, 179, false},
    {"input", 64, 60, 183, false}, {"input", 188, 118, 243, false},
};
