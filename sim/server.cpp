#include "sim/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "sim/console.h"
#include "sim/wire.h"
#include "sim/words.h"

namespace {

void note(const std::string& text) {
  std::cerr << "kr40-sim: " << text << std::endl;
}

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

bool is_write(int function) {
  return function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
         function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

std::uint16_t word_at(const std::vector<std::uint8_t>& frame, int at) {
  return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

void put_word(std::vector<std::uint8_t>& frame, int at, int word) {
  frame[at] = static_cast<std::uint8_t>(word >> 8);
  frame[at + 1] = static_cast<std::uint8_t>(word);
}

// Console lines from standard input; the simulator keeps serving after EOF.
class LineReader {
 public:
  bool open() const { return open_; }
  template <typename Handle>
  void read_lines(Handle handle) {
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
      open_ = false;
      return;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      handle(line);
    }
  }

 private:
  bool open_ = true;
  std::string pending_;
};

}  // namespace

Server::Server(modbus_t* context, bool tcp) : context_(context), tcp_(tcp) {
  if (!context_) throw failure("cannot create the Modbus context");
  header_length_ = modbus_get_header_length(context_);
  capture_ = tcp ? modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT)
                 : modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  if (!capture_) throw failure("cannot create the Modbus context");
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, capture_fds_) != 0)
    throw failure("cannot create a socket pair");
  modbus_set_socket(capture_, capture_fds_[0]);
  // libmodbus pauses before some exception answers to let a line settle; the
  // socket pair has nothing to settle.
  modbus_set_response_timeout(capture_, 0, 1000);
}

Server::~Server() {
  for (int fd : clients_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (serial_) {
    modbus_close(serial_);
    modbus_free(serial_);
  } else if (line_fd_ >= 0) {
    ::close(line_fd_);
  }
  if (pty_slave_fd_ >= 0) ::close(pty_slave_fd_);
  for (int fd : capture_fds_)
    if (fd >= 0) ::close(fd);
  modbus_free(capture_);
  modbus_free(context_);
}

std::unique_ptr<Server> Server::listen_tcp(const std::string& host, const std::string& port) {
  std::unique_ptr<Server> server(new Server(modbus_new_tcp_pi(host.c_str(), port.c_str()), true));
  server->listen_fd_ = modbus_tcp_pi_listen(server->context_, 16);
  if (server->listen_fd_ < 0) throw failure("cannot listen on tcp:" + host + ":" + port);
  fcntl(server->listen_fd_, F_SETFD, FD_CLOEXEC);

  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  char numeric_host[NI_MAXHOST];
  char numeric_port[NI_MAXSERV];
  if (getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, numeric_host, sizeof numeric_host,
                  numeric_port, sizeof numeric_port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    throw failure("cannot tell the address bound");
  const std::string shown_host =
      bound.ss_family == AF_INET6 ? "[" + std::string(numeric_host) + "]" : numeric_host;
  server->where_ = "tcp:" + shown_host + ":" + numeric_port;
  return server;
}

// A serial line: libmodbus reads requests from fd and keeps those for the
// slave and broadcasts.
std::unique_ptr<Server> Server::on_line(int fd, int slave) {
  std::unique_ptr<Server> server(new Server(modbus_new_rtu("line", 9600, 'N', 8, 1), false));
  server->line_fd_ = fd;
  server->rtu_slave_ = slave;
  modbus_set_slave(server->context_, slave);
  modbus_set_socket(server->context_, fd);
  return server;
}

// After it let a request for another slave pass, libmodbus takes the next
// frame on the line for that slave's answer and skips it. Nothing else answers
// on the simulator's line, so that frame is the master's next request: start
// over with a reader that expects a request.
void Server::renew_rtu_reader() {
  modbus_t* fresh = modbus_new_rtu("line", 9600, 'N', 8, 1);
  if (!fresh) throw failure("cannot create the Modbus context");
  modbus_set_slave(fresh, rtu_slave_);
  modbus_set_socket(fresh, line_fd_);
  modbus_free(context_);
  context_ = fresh;
}

std::unique_ptr<Server> Server::open_serial(const SerialSettings& settings, int slave) {
  modbus_t* serial = modbus_new_rtu(settings.device.c_str(), settings.baud, settings.parity,
                                    settings.data_bits, settings.stop_bits);
  if (!serial) throw failure("cannot use " + settings.device);
  if (modbus_connect(serial) != 0) {
    const auto error = failure("cannot open " + settings.device);
    modbus_free(serial);
    throw error;
  }
  std::unique_ptr<Server> server = on_line(modbus_get_socket(serial), slave);
  server->serial_ = serial;
  server->where_ = "rtu:" + settings.device;
  return server;
}

std::unique_ptr<Server> Server::open_pty(int slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw failure("cannot open a pseudo-terminal");
  char path[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0) {
    const auto error = failure("cannot set up the pseudo-terminal");
    ::close(master);
    throw error;
  }
  std::unique_ptr<Server> server = on_line(master, slave);

  // Our own handle on the terminal keeps the line up while no master has it
  // open, and a raw line from the start keeps the terminal from echoing.
  server->pty_slave_fd_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (server->pty_slave_fd_ < 0 || tcgetattr(server->pty_slave_fd_, &raw) != 0)
    throw failure(std::string("cannot open ") + path);
  cfmakeraw(&raw);
  tcsetattr(server->pty_slave_fd_, TCSANOW, &raw);
  server->where_ = std::string("rtu:") + path;
  return server;
}

void Server::run(SimState& state, int stop_fd) {
  stop_fd_ = stop_fd;
  LineReader console;
  while (!state.quit) {
    std::vector<pollfd> watched{{stop_fd, POLLIN, 0}};
    console_open_ = console.open();
    if (console_open_) watched.push_back({STDIN_FILENO, POLLIN, 0});
    const int own_fd = tcp_ ? listen_fd_ : line_fd_;
    watched.push_back({own_fd, POLLIN, 0});
    for (int fd : clients_) watched.push_back({fd, POLLIN, 0});

    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw failure("poll");
    }
    for (const pollfd& entry : watched) {
      if (!entry.revents) continue;
      if (entry.fd == stop_fd) return;
      if (entry.fd == STDIN_FILENO) {
        console.read_lines([&](const std::string& line) {
          if (split_words(line).empty()) return;
          std::cout << answer_command(state, line) << std::endl;
        });
      } else if (tcp_ && entry.fd == listen_fd_) {
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients_.push_back(client);
      } else if (!serve_request(state, entry.fd)) {
        ::close(entry.fd);
        clients_.erase(std::find(clients_.begin(), clients_.end(), entry.fd));
      }
    }
  }
}

// Reads one request from fd and answers it; false when a TCP connection ended.
bool Server::serve_request(SimState& state, int fd) {
  if (const auto closing = std::find(closing_.begin(), closing_.end(), fd);
      closing != closing_.end()) {
    // The request left unread: the master meets a reset, as from a gateway
    // whose close it had not seen before sending.
    closing_.erase(closing);
    note("closed the connection as its next request came");
    return false;
  }
  std::vector<std::uint8_t> request(MODBUS_TCP_MAX_ADU_LENGTH);
  modbus_set_socket(context_, fd);
  const int length = modbus_receive(context_, request.data());
  const auto received = std::chrono::steady_clock::now();
  if (length == 0) {  // for another slave on the line
    note("request for slave " + std::to_string(request[0]) + " left unanswered");
    renew_rtu_reader();
    return true;
  }
  if (length < 0) {
    if (tcp_) {
      if (errno != ECONNRESET)
        note(std::string("dropping a connection: ") + modbus_strerror(errno));
      return false;
    }
    note(std::string("unreadable request: ") + modbus_strerror(errno));
    modbus_flush(context_);
    return true;
  }
  request.resize(static_cast<std::size_t>(length));

  const int unit = request[header_length_ - 1];
  // On a serial line libmodbus has kept only our address and broadcasts.
  Slave* slave = tcp_ || unit != 0 ? state.find_slave(unit) : &state.slaves.front();
  if (!slave) {
    note("no slave " + std::to_string(unit) + " here; request left unanswered");
    return true;
  }
  const int function = request[header_length_];
  const int address = word_at(request, header_length_ + 1);
  Hostile hostile = state.faults.hostile_for(function, address);
  // On a serial line a damage of what only TCP has leaves the answer as it is.
  if (!tcp_ && tcp_only(hostile)) hostile = Hostile::none;
  std::vector<std::uint8_t> answer = build_answer(state, *slave, request, poisons(hostile));
  if (answer.empty()) return true;  // a broadcast
  const std::string about =
      " to function " + std::to_string(function) + " at " + std::to_string(address);
  if (state.faults.drop.fires(function, address)) {
    note("dropped the answer" + about);
    return true;
  }
  if (state.faults.corrupt.fires(function, address)) {
    damage(answer);
    note("damaged the answer" + about);
  }
  if (hostile != Hostile::none) {
    const HostileWords& words = kHostileWords[static_cast<std::size_t>(hostile)];
    note("hostile answer (" + std::string(words.name) +
         (words.variant.empty() ? "" : " " + std::string(words.variant)) + ")" + about);
    switch (hostile) {
      case Hostile::stream:
        return stream(fd);
      case Hostile::half:
        answer.resize(answer.size() / 2);
        break;
      case Hostile::twice: {
        const std::vector<std::uint8_t> second =
            is_write(function) ? answer : build_answer(state, *slave, request, true);
        answer.insert(answer.end(), second.begin(), second.end());
        break;
      }
      default:
        make_hostile(answer, hostile);
        break;
    }
  }
  const long delay_ms = state.faults.delay_ms_for(function, address);
  if (delay_ms > 0 && stop_within(delay_ms)) return true;
  if (hold_for_the_wire(received, request.size(), answer.size())) return true;
  const Delay& dribble = state.faults.dribble;
  if (dribble.ms > 0 && dribble.filter.covers(function, address)) {
    return send_dribbled(fd, answer, dribble.ms);
  }
  const bool sent = send_answer(fd, answer);
  if (sent && tcp_ && state.faults.close_after_answer.fires(function, address)) {
    closing_.push_back(fd);
  }
  return sent;
}

std::vector<std::uint8_t> Server::build_answer(SimState& state, Slave& slave,
                                               const std::vector<std::uint8_t>& request,
                                               bool poisoned) {
  const int function = request[header_length_];
  const int address = word_at(request, header_length_ + 1);
  if (auto code = state.faults.exception_for(function, address))
    return captured(modbus_reply_exception(capture_, request.data(), static_cast<unsigned>(*code)));
  if (state.faults.echo != EchoFault::off && is_write(function))
    return wrong_echo(state.faults.echo, slave, request);
  std::optional<UnitMap> poison;
  if (poisoned && !is_write(function)) poison = slave.map.poisoned();
  return captured(modbus_reply(capture_, request.data(), static_cast<int>(request.size()),
                               poison ? poison->mapping() : slave.map.mapping()));
}

// Changes the answer as the hostile kind says, keeping the rest of the frame
// sound: the MBAP length or the CRC fits what is sent.
void Server::make_hostile(std::vector<std::uint8_t>& answer, Hostile hostile) {
  // Functions whose answers have the same shape.
  constexpr struct {
    int function;
    int other;
  } kOtherFunction[] = {{1, 2}, {2, 1}, {3, 4}, {4, 3}, {5, 6}, {6, 5}, {16, 15}};
  const int at = header_length_;
  if (!tcp_) answer.resize(answer.size() - 2);  // the CRC, made again below
  const int function = answer[at] & 0x7F;
  const bool read_data = function <= MODBUS_FC_READ_INPUT_REGISTERS && !(answer[at] & 0x80);
  switch (hostile) {
    case Hostile::unit:
      answer[at - 1] = static_cast<std::uint8_t>(answer[at - 1] + 1);
      break;
    case Hostile::protocol_low:
    case Hostile::protocol_high:
      put_word(answer, 2, hostile == Hostile::protocol_low ? 0x0001 : 0x0100);
      break;
    case Hostile::transaction:
      put_word(answer, 0, word_at(answer, 0) + 1);
      break;
    case Hostile::function:
      for (const auto& row : kOtherFunction) {
        if (row.function == function) {
          answer[at] = static_cast<std::uint8_t>((answer[at] & 0x80) | row.other);
        }
      }
      break;
    case Hostile::count_short:
    case Hostile::count_odd:
      if (read_data) {
        const int item = function <= MODBUS_FC_READ_DISCRETE_INPUTS ? 1 : 2;
        const int cut = std::min<int>(answer[at + 1], hostile == Hostile::count_odd ? 1 : item);
        answer[at + 1] = static_cast<std::uint8_t>(answer[at + 1] - cut);
        answer.resize(answer.size() - static_cast<std::size_t>(cut));
      }
      break;
    default:
      break;
  }
  if (tcp_) {
    put_word(answer, 4, static_cast<int>(answer.size()) - 6);
  } else {
    answer =
        captured(modbus_send_raw_request(capture_, answer.data(), static_cast<int>(answer.size())));
  }
}

// Answers a write as libmodbus would, but with an echo that differs from what
// was written: the request is answered once against the unit (or a copy of it,
// when the write is to be ignored), then an altered copy of it is answered
// against the scratch map to make the echo.
std::vector<std::uint8_t> Server::wrong_echo(EchoFault echo, Slave& slave,
                                             const std::vector<std::uint8_t>& request) {
  std::optional<UnitMap> untouched;
  if (echo == EchoFault::ignored) untouched = slave.map.clone();
  modbus_mapping_t* target = untouched ? untouched->mapping() : slave.map.mapping();
  std::vector<std::uint8_t> answer =
      captured(modbus_reply(capture_, request.data(), static_cast<int>(request.size()), target));
  if (answer.empty() || (answer[header_length_] & 0x80)) return answer;  // refused stays refused

  std::vector<std::uint8_t> altered = request;
  const int value_at = header_length_ + 3;
  switch (request[header_length_]) {
    case MODBUS_FC_WRITE_SINGLE_COIL:
      put_word(altered, value_at, word_at(request, value_at) ? 0 : 0xFF00);
      break;
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
      put_word(altered, value_at, word_at(request, value_at) + 1);
      break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
      const int count = word_at(request, value_at);
      const int other = count < MODBUS_MAX_WRITE_REGISTERS ? count + 1 : count - 1;
      put_word(altered, value_at, other);
      altered[value_at + 2] = static_cast<std::uint8_t>(2 * other);
      altered.resize(altered.size() + 2);  // room for the value the count now claims
      break;
    }
  }
  return captured(
      modbus_reply(capture_, altered.data(), static_cast<int>(altered.size()), scratch_.mapping()));
}

// Waits up to `ms` for what ends a hostile answer: the master sending again
// or hanging up (it has given up on the answer), a console line or a stop.
// With `writable`, also returns when fd takes more bytes, which *writable
// then tells.
bool Server::interrupted(int fd, int ms, bool* writable) const {
  pollfd fds[] = {{stop_fd_, POLLIN, 0},
                  {fd, static_cast<short>(POLLIN | (writable ? POLLOUT : 0)), 0},
                  {console_open_ ? STDIN_FILENO : -1, POLLIN, 0}};
  if (poll(fds, 3, ms) < 0) return errno != EINTR;
  if (writable) *writable = (fds[1].revents & POLLOUT) != 0;
  return fds[0].revents != 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ||
         fds[2].revents != 0;
}

// Sends bytes 0xDE 0xAD without end instead of an answer, until interrupted
// or kLongestStream has passed. False when the TCP connection ended.
bool Server::stream(int fd) const {
  constexpr auto kLongestStream = std::chrono::seconds(60);
  std::uint8_t chunk[256];
  for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = i % 2 ? 0xAD : 0xDE;
  // A line that takes only part of a chunk must not hold the simulator.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = true;
  const auto until = std::chrono::steady_clock::now() + kLongestStream;
  bool writable = false;
  while (connected && std::chrono::steady_clock::now() < until &&
         !interrupted(fd, 100, &writable)) {
    if (!writable) continue;
    const ssize_t n =
        tcp_ ? ::send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) : ::write(fd, chunk, sizeof chunk);
    if (n < 0 && errno != EINTR && errno != EAGAIN) connected = !tcp_;
  }
  fcntl(fd, F_SETFL, flags);
  return connected;
}

// Sends the answer a byte at a time, `ms` apart, until interrupted.
bool Server::send_dribbled(int fd, const std::vector<std::uint8_t>& answer, long ms) const {
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (i > 0 && interrupted(fd, static_cast<int>(ms), nullptr)) return true;
    if (!send_answer(fd, std::vector<std::uint8_t>(answer.begin() + static_cast<long>(i),
                                                   answer.begin() + static_cast<long>(i) + 1)))
      return false;
  }
  return true;
}

// Waits the time out, unless a stop request comes first: true then.
bool Server::stop_within(long ms) const {
  pollfd stop{stop_fd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&stop, 1, static_cast<int>(ms))) < 0 && errno == EINTR) continue;
  return ready > 0;
}

// Waits until an exchange of these frames, begun when the request arrived,
// would have ended on the modelled line; true when a stop request comes first.
bool Server::hold_for_the_wire(std::chrono::steady_clock::time_point received,
                               std::size_t request_bytes, std::size_t answer_bytes) const {
  if (wire_baud_ <= 0) return false;
  // The PDU: the frame without its header and, on a serial line, its CRC.
  const std::size_t wrapping = static_cast<std::size_t>(header_length_) + (tcp_ ? 0 : 2);
  const auto leaves =
      received + rtu_exchange_time(wire_baud_, request_bytes - wrapping, answer_bytes - wrapping);
  pollfd stop{stop_fd_, POLLIN, 0};
  for (;;) {
    const auto left = leaves - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int ready = ppoll(&stop, 1, &wait, nullptr);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The frame libmodbus just wrote into the socket pair (nothing for a broadcast).
std::vector<std::uint8_t> Server::captured(int sent) {
  std::vector<std::uint8_t> frame;
  if (sent < 0) note(std::string("cannot build the answer: ") + modbus_strerror(errno));
  if (sent <= 0) return frame;
  frame.resize(static_cast<std::size_t>(sent));
  for (std::size_t got = 0; got < frame.size();) {
    const ssize_t n = ::read(capture_fds_[1], frame.data() + got, frame.size() - got);
    if (n <= 0) throw failure("cannot read back the answer");
    got += static_cast<std::size_t>(n);
  }
  return frame;
}

void Server::damage(std::vector<std::uint8_t>& answer) const {
  if (tcp_) {
    // The protocol identifier of the MBAP header must be zero.
    put_word(answer, 2, 0xFFFF);
  } else {
    answer.back() ^= 0xFF;  // high byte of the CRC
  }
}

bool Server::send_answer(int fd, const std::vector<std::uint8_t>& answer) const {
  for (std::size_t sent = 0; sent < answer.size();) {
    const ssize_t n = tcp_ ? ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL)
                           : ::write(fd, answer.data() + sent, answer.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      note(std::string("cannot send the answer: ") + std::strerror(errno));
      return !tcp_;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}
