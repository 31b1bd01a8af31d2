#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Faults the simulator injects into its answers, for tests of the master. The
// --fault option and the console's "fault" command take the same descriptions.
inline constexpr std::string_view kFaultHelp =
    R"(Faults (--fault DESCRIPTION, or the console's "fault DESCRIPTION"):
  drop N                   no answer to every Nth request (0: off)
  delay MS                 every answer waits MS milliseconds (0: off)
  exception CODE [function F] [address A]
                           answer requests of function F that start at address
                           A with exception CODE (1..11) instead; leave out
                           either or both to match more; "exception off" ends
                           all such rules
  corrupt [N]              damage every Nth answer (N 1 when left out, 0: off):
                           on a serial line its CRC is wrong, on TCP its header
                           carries a protocol id other than 0
  echo applied|ignored|off answer writes with an echo that differs from what
                           was written: a coil's other state, the register's
                           value plus one, a block's count plus one (minus one
                           at 123); "applied" stores the write all the same,
                           "ignored" does not
An exception rule takes precedence over a wrong echo; a dropped answer is not
damaged or delayed. Counts start when the fault is set.
)";

enum class EchoFault { off, applied, ignored };

struct ExceptionRule {
  int code = 0;
  std::optional<int> function;
  std::optional<int> address;
};

// Fires on every Nth event, counted from when it was set.
class EveryNth {
 public:
  void set(long n) {
    n_ = n;
    count_ = 0;
  }
  bool fires() {
    if (n_ == 0) return false;
    count_ = (count_ + 1) % n_;
    return count_ == 0;
  }

 private:
  long n_ = 0;
  long count_ = 0;
};

struct Faults {
  EveryNth drop;
  EveryNth corrupt;
  long delay_ms = 0;
  std::vector<ExceptionRule> exceptions;
  EchoFault echo = EchoFault::off;

  // The code of the first rule that matches the request, if any.
  std::optional<int> exception_for(int function, int address) const;
};

// Sets one fault from the words of its description; returns what is wrong
// with the description, or nothing when it was applied.
std::optional<std::string> set_fault(Faults& faults, const std::vector<std::string_view>& words);
