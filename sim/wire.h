#pragma once

#include <chrono>
#include <cstddef>

// A serial line's speed, modelled for the simulator's answers: how long one
// Modbus RTU exchange keeps the line busy at `baud`. Both frames (slave
// address, the PDU, two CRC bytes) go as 11-bit characters, as the RTU framing
// counts them (start, 8 data, parity or a second stop bit, stop), and each is
// followed by the 3.5-character silence that ends it.
std::chrono::nanoseconds rtu_exchange_time(long baud, std::size_t request_pdu_bytes,
                                           std::size_t answer_pdu_bytes);
