#include "sim/wire.h"

namespace {

constexpr long long kBitsPerCharacter = 11;
constexpr long long kFrameBytes = 3;  // slave address and CRC around the PDU
// Counted in half characters, so that the 3.5-character silence stays whole.
constexpr long long kSilenceHalves = 7;
constexpr long long kNanosecondsPerSecond = 1000000000;

}  // namespace

std::chrono::nanoseconds rtu_exchange_time(long baud, std::size_t request_pdu_bytes,
                                           std::size_t answer_pdu_bytes) {
  const auto bytes = static_cast<long long>(request_pdu_bytes + answer_pdu_bytes) + 2 * kFrameBytes;
  const long long halves = 2 * bytes + 2 * kSilenceHalves;
  return std::chrono::nanoseconds(halves * kBitsPerCharacter * kNanosecondsPerSecond /
                                  (2 * static_cast<long long>(baud)));
}
