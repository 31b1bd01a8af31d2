#pragma once

#include <vector>

#include "sim/faults.h"
#include "sim/unit_map.h"

// One simulated unit on the line, answering under its slave address.
struct Slave {
  int id;
  UnitMap map;
};

struct SimState {
  std::vector<Slave> slaves;  // at least one; console commands address the first by default
  Faults faults;
  bool quit = false;

  Slave* find_slave(int id) {
    for (auto& slave : slaves)
      if (slave.id == id) return &slave;
    return nullptr;
  }
};
