#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <modbus.h>

#include "sim/sim_state.h"
#include "sim/unit_map.h"

struct SerialSettings {
  std::string device;
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
};

// The Modbus slave side of the simulator: one line (a serial device or a
// pseudo-terminal) or a TCP listener with its connections. libmodbus reads
// every request and builds every answer; answers are built into a socket pair
// first, so that faults can hold, drop or damage them on the way out.
class Server {
 public:
  // Each throws std::runtime_error with the reason when the transport cannot
  // be set up.
  static std::unique_ptr<Server> listen_tcp(const std::string& host, const std::string& port);
  static std::unique_ptr<Server> open_serial(const SerialSettings& settings, int slave);
  static std::unique_ptr<Server> open_pty(int slave);
  ~Server();

  // Where masters reach the simulator: "tcp:HOST:PORT" or "rtu:DEVICE".
  const std::string& where() const { return where_; }

  // Serves requests and console lines from standard input until the console
  // says quit or stop_fd becomes readable.
  void run(SimState& state, int stop_fd);

  // Holds each answer until the exchange would have ended on a serial line
  // of `baud` (0: answers leave at once).
  void model_wire(long baud) { wire_baud_ = baud; }

 private:
  Server(modbus_t* context, bool tcp);
  static std::unique_ptr<Server> on_line(int fd, int slave);
  void renew_rtu_reader();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool serve_request(SimState& state, int fd);
  // A read's answer from poisoned values when `poisoned`.
  std::vector<std::uint8_t> build_answer(SimState& state, Slave& slave,
                                         const std::vector<std::uint8_t>& request, bool poisoned);
  void make_hostile(std::vector<std::uint8_t>& answer, Hostile hostile);
  bool interrupted(int fd, int ms, bool* writable) const;
  bool stream(int fd) const;
  bool send_dribbled(int fd, const std::vector<std::uint8_t>& answer, long ms) const;
  std::vector<std::uint8_t> wrong_echo(EchoFault echo, Slave& slave,
                                       const std::vector<std::uint8_t>& request);
  std::vector<std::uint8_t> captured(int sent);
  void damage(std::vector<std::uint8_t>& answer) const;
  bool send_answer(int fd, const std::vector<std::uint8_t>& answer) const;
  bool stop_within(long ms) const;
  bool hold_for_the_wire(std::chrono::steady_clock::time_point received, std::size_t request_bytes,
                         std::size_t answer_bytes) const;

  modbus_t* context_;  // reads requests
  modbus_t* capture_;  // writes answers into the socket pair
  int capture_fds_[2] = {-1, -1};
  int stop_fd_ = -1;
  bool console_open_ = true;
  bool tcp_;
  int header_length_;
  std::string where_;
  int listen_fd_ = -1;
  int line_fd_ = -1;            // serial device or pseudo-terminal master
  int rtu_slave_ = 0;           // the one slave a serial line answers as
  modbus_t* serial_ = nullptr;  // opened the serial device; restores it on close
  int pty_slave_fd_ = -1;       // held open so that the line stays up between masters
  std::vector<int> clients_;
  std::vector<int> closing_;           // connections closed as their next request comes
  UnitMap scratch_ = UnitMap::wide();  // absorbs the altered writes of wrong echoes
  long wire_baud_ = 0;
};
