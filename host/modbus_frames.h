#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/link.h"

// The frames of our libmodbus links: what a request carries, and every answer
// checked against its request before any of it is taken. libmodbus cuts the
// answer out of the byte stream and checks an RTU frame's CRC; whether the
// frame answers the request sent (transaction, protocol, unit, length,
// function, byte count, echo) is ours to check.

constexpr int kMbapSize = 7;  // transaction id, protocol id, length, unit id
constexpr int kRtuAddressSize = 1;
constexpr int kCrcSize = 2;

// Function code and data of the request.
std::vector<std::uint8_t> request_pdu(const ModbusRequest& request);

// Size of the PDU of the answer a unit gives when it carries the request out.
int answer_pdu_size(const ModbusRequest& request);

// The request as a Modbus TCP frame under the transaction id. libmodbus sends
// its raw requests with transaction id 0 always, so that a late or repeated
// answer could not be told from the one awaited; the TCP link numbers its
// requests itself.
std::vector<std::uint8_t> tcp_request_frame(const ModbusRequest& request,
                                            std::uint16_t transaction);

// Judges an answer as libmodbus received it: on TCP the MBAP header and PDU,
// for the request sent under `transaction`; on a serial line the address, PDU
// and CRC (the CRC already checked). The reply holds the values or echo, or
// the failure with what is wrong ("transaction id 5, 4 expected").
ModbusReply judge_tcp_answer(const ModbusRequest& request, std::uint16_t transaction,
                             const std::uint8_t* frame, int size);
ModbusReply judge_rtu_answer(const ModbusRequest& request, const std::uint8_t* frame, int size);

ModbusReply link_failure(LinkError error, std::string detail);
// "exception 2 (Illegal data address)"; codes Modbus does not name are said so.
ModbusReply exception_reply(int code);
