#pragma once

#include <array>
#include <cstddef>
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
  exception CODE [ONLY]    answer with exception CODE (0..255) instead; each
                           such rule adds to the others, the first that matches
                           counts; "exception off" ends them all
  echo applied|ignored|off answer writes with an echo that differs from what
                           was written: a coil's other state, the register's
                           value plus one, a block's count plus one (minus one
                           at 123); "applied" stores the write all the same,
                           "ignored" does not
  close-after-answer [N] [ONLY]
                           TCP: close the connection after every Nth answer,
                           as the next request comes, leaving it unread (a
                           gateway that closes after each answer, the master
                           seeing the close only once it sent again)
Hostile answers, each on every Nth request (N 1 when left out, 0: off). Those
marked * carry poisoned values (registers 0xDEAD, bits 1) for a read, so that a
master taking one shows it; a write is applied and its echo damaged:
  unit [N] [ONLY]          * names another unit (request's + 1): the MBAP unit
                           id, or the slave address with a CRC that fits
  protocol low|high [N] [ONLY]
                           * TCP: protocol id 0x0001 (low) or 0x0100 (high)
  transaction [N] [ONLY]   * TCP: the transaction id of another request
  function [N] [ONLY]      * another function code (1<->2, 3<->4, 5<->6, 16->15)
  count short|odd [N] [ONLY]
                           * a read's byte count and data one item short
                           (short), or one byte short (odd)
  half [N] [ONLY]          the first half of the answer, then silence
  twice [N] [ONLY]         the answer, then at once a second one, poisoned
  stream [N] [ONLY]        bytes 0xDE 0xAD without end instead of the answer,
                           until anything comes in (60 s at most)
  dribble MS [ONLY]        each byte of the answer MS ms after the one before,
                           until anything comes in (0: off)
ONLY is "function F" and/or "address A": the fault then concerns only requests
of function F (1..127) and/or with start address A (0..65535), and only those
are counted. Setting a fault other than exception again replaces it; counts
start when a fault is set. An exception takes precedence over a wrong echo; a
dropped answer is neither damaged nor delayed; of the hostile answers due at
once, the first in the list above is given.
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

// The hostile answers, in the order in which they take precedence.
enum class Hostile {
  unit,
  protocol_low,
  protocol_high,
  transaction,
  function,
  count_short,
  count_odd,
  half,
  twice,
  stream,
  none,  // no hostile answer
};
inline constexpr std::size_t kHostileKinds = static_cast<std::size_t>(Hostile::stream) + 1;

// The hostile answers by their words on the console: the fault's name, and a
// second word where one name covers two kinds; in the order of Hostile.
struct HostileWords {
  std::string_view name;
  std::string_view variant;
  Hostile hostile;
};

inline constexpr HostileWords kHostileWords[kHostileKinds] = {
    {"unit", "", Hostile::unit},
    {"protocol", "low", Hostile::protocol_low},
    {"protocol", "high", Hostile::protocol_high},
    {"transaction", "", Hostile::transaction},
    {"function", "", Hostile::function},
    {"count", "short", Hostile::count_short},
    {"count", "odd", Hostile::count_odd},
    {"half", "", Hostile::half},
    {"twice", "", Hostile::twice},
    {"stream", "", Hostile::stream},
};

constexpr bool hostile_words_in_order() {
  for (std::size_t i = 0; i < kHostileKinds; ++i) {
    if (static_cast<std::size_t>(kHostileWords[i].hostile) != i) return false;
  }
  return true;
}
static_assert(hostile_words_in_order(), "kHostileWords follows the order of Hostile");

// Whether the kind damages a part of the frame that only TCP has; on a serial
// line such an answer goes out as it is.
constexpr bool tcp_only(Hostile hostile) {
  return hostile == Hostile::protocol_low || hostile == Hostile::protocol_high ||
         hostile == Hostile::transaction;
}

// Whether the answer of a read is built from poisoned values.
constexpr bool poisons(Hostile hostile) {
  return hostile != Hostile::half && hostile != Hostile::twice && hostile != Hostile::stream &&
         hostile != Hostile::none;
}

struct ExceptionRule {
  int code = 0;
  RequestFilter filter;
};

enum class EchoFault { off, applied, ignored };

struct Faults {
  EveryNth drop;
  EveryNth corrupt;
  EveryNth close_after_answer;
  Delay delay;
  Delay dribble;
  std::vector<ExceptionRule> exceptions;
  EchoFault echo = EchoFault::off;
  std::array<EveryNth, kHostileKinds> hostile;

  // The first hostile answer due for this request, if any; every kind counts it.
  Hostile hostile_for(int function, int address);

  // The code of the first rule that covers the request, if any.
  std::optional<int> exception_for(int function, int address) const;
  long delay_ms_for(int function, int address) const {
    return delay.filter.covers(function, address) ? delay.ms : 0;
  }
};

// Sets one fault from the words of its description; returns what is wrong
// with the description, or nothing when it was applied.
std::optional<std::string> set_fault(Faults& faults, const std::vector<std::string_view>& words);
