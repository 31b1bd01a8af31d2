#pragma once

#include "host/shared_text.h"

// One threshold check of a round, as a device hands it to the threshold engine.
// Its texts are handles to the device's kept texts: the record copies, moves
// and destroys like plain numbers.
struct rule_value {
  int kind = 0;
  SharedText code;
  SharedText code2;
  SharedText category;
  SharedText name;
  bool active = false;
  unsigned short seq = 0;
};
