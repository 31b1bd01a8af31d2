#pragma once

#include <string>

// One threshold check of a round, as a device hands it to the threshold engine.
struct rule_value {
  int kind = 0;
  std::string code;
  std::string code2;
  std::string category;
  std::string name;
  bool active = false;
  unsigned short seq = 0;
};
