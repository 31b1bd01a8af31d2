#pragma once

#include <string>

// The cheapest way a round could hand its checks on: one virtual call per
// point with strings that already exist.
class CheckSink {
 public:
  virtual ~CheckSink() = default;
  virtual void check(int kind, const std::string& code, const std::string& code2,
                     const std::string& category, const std::string& name, bool active,
                     unsigned short seq) = 0;
};

// Defined in its own file so that the calls cannot be inlined away.
CheckSink& empty_sink();
