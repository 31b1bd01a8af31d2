#pragma once

#include <string>
#include <string_view>

#include "sim/sim_state.h"

// The simulator's console: one command per line on standard input, one answer
// line per command on standard output.
inline constexpr std::string_view kConsoleHelp =
    R"(Console (one command per line on standard input, one answer line each):
  set TABLE ADDR VALUE     store VALUE; answers "ok"
  get TABLE ADDR           answers the value
  fault DESCRIPTION        set a fault (below); answers "ok"
  clear faults             end every fault; answers "ok"
  quit                     answers "ok" and stops the simulator
TABLE is coil, input (discrete input), hr (holding register) or ir (input
register); "slave N set ..." and "slave N get ..." address slave N instead of
the first one given. A command that cannot be done is answered "error: " and
the reason. End of input leaves the simulator running.
)";

std::string answer_command(SimState& state, std::string_view line);
