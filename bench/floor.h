#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/floor_sink.h"
#include "kr40/record.h"

// The least a round can cost: the eleven answers copied into a 368-byte record
// and one call of an empty virtual sink per alarm point, with every string
// built beforehand.
class Floor {
 public:
  Floor();
  void operator()();

 private:
  struct Point {
    std::string code, category, name;
  };

  std::uint16_t registers_[65];
  std::uint8_t bits_[118];
  std::vector<Point> points_;
  CheckSink& sink_;
  KR40_Data_t record_{};
};
