#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Faults the simulator injects into its answers, for tests of the master. The
// --fault option and the console's "fault" command take the same descriptions.
inline constexpr std::string_view kFaultHelp =
    R"(Faults (--fault DESCRIPTION, or the console's "fault DESCRIPTION"):
  drop N [ONLY]            no answer to every Nth request (0: off)
  delay MS [ONLY]          answers wait MS milliseconds (0: off)
  corrupt [N] [ONLY]       damage every Nth answer (N 1 when left out, 0: off):
                           on a serial line its CRC is wrong, on TCP its header
                           carries a protocol id other than 0
  exception CODE [ONLY]    answer with exception CODE (1..11) instead; each
                           such rule adds to the others, the first that matches
                           counts; "exception off" ends them all
  echo applied|ignored|off answer writes with an echo that differs from what
                           was written: a coil's other state, the register's
                           value plus one, a block's count plus one (minus one
                           at 123); "applied" stores the write all the same,
                           "ignored" does not
ONLY is "function F" and/or "address A": the fault then concerns only requests
of function F (1..127) and/or with start address A (0..65535), and only those
are counted. Setting drop, delay or corrupt again replaces it; counts start
when a fault is set. An exception takes precedence over a wrong echo; a dropped
answer is neither damaged nor delayed.
)";

// Which requests a fault concerns: all, or those of one function and/or start address.
struct RequestFilter {
  std::optional<int> function;
  std::optional<int> address;

  bool covers(int request_function, int request_address) const {
    return (!function || *function == request_function) &&
           (!address || *address == request_address);
  }
};

// Fires on every Nth request it covers, counted from when it was set.
class EveryNth {
 public:
  void set(long n, RequestFilter filter) {
    n_ = n;
    count_ = 0;
    filter_ = filter;
  }
  bool fires(int function, int address) {
    if (n_ == 0 || !filter_.covers(function, address)) return false;
    count_ = (count_ + 1) % n_;
    return count_ == 0;
  }

 private:
  long n_ = 0;
  long count_ = 0;
  RequestFilter filter_;
};

struct Delay {
  long ms = 0;
  RequestFilter filter;
};

struct ExceptionRule {
  int code = 0;
  RequestFilter filter;
};

enum class EchoFault { off, applied, ignored };

struct Faults {
  EveryNth drop;
  EveryNth corrupt;
  Delay delay;
  std::vector<ExceptionRule> exceptions;
  EchoFault echo = EchoFault::off;

  // The code of the first rule that covers the request, if any.
  std::optional<int> exception_for(int function, int address) const;
  long delay_ms_for(int function, int address) const {
    return delay.filter.covers(function, address) ? delay.ms : 0;
  }
};

// Sets one fault from the words of its description; returns what is wrong
// with the description, or nothing when it was applied.
std::optional<std::string> set_fault(Faults& faults, const std::vector<std::string_view>& words);
