#include "host/modbus_transport.h"

#include <grp.h>
#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "host/modbus_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After a failure on a serial line the rest of a broken answer is read and
// dropped until the line is quiet; a line that sends more than this, or for
// longer, is closed.
constexpr std::size_t kDrainBytes = 2 * MODBUS_RTU_MAX_ADU_LENGTH;
constexpr milliseconds kDrainTime{250};
// A serial line that sends nothing for this long (or ten characters' time,
// when longer) has sent all it will of an answer.
constexpr milliseconds kLeastQuiet{50};
// How often the wait for the rest of an answer on a serial line looks at what
// the port holds.
constexpr milliseconds kLookEvery{5};

struct ContextDeleter {
  void operator()(modbus_t* context) const {
    modbus_close(context);
    modbus_free(context);
  }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

int poll_ms(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(
      std::min<long long>(std::chrono::ceil<milliseconds>(left).count(), INT_MAX));
}

// Lets another thread end the exchange under way: an event descriptor that
// every wait of the transport watches, readable for good once written.
class Waker {
 public:
  enum class Wait { ready, deadline, woken };

  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
      throw std::runtime_error(std::string("cannot make an event: ") + std::strerror(errno));
  }
  ~Waker() { ::close(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() {
    woken_ = true;
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) < 0) {
      // the counter is full: it is readable already
    }
  }
  bool woken() const { return woken_; }

  // Waits until fd (none when negative) has one of `events`, the deadline
  // passes or wake() is called. A poll that fails counts as ready, so that
  // the caller's own read or write tells the error.
  Wait until(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      pollfd fds[] = {{fd_, POLLIN, 0}, {fd, events, 0}};
      const int ready = poll(fds, 2, poll_ms(deadline - Clock::now()));
      if (ready < 0 && errno == EINTR) continue;
      if (fds[0].revents != 0) return Wait::woken;
      if (ready != 0) return Wait::ready;
      if (Clock::now() >= deadline) return Wait::deadline;
    }
  }

 private:
  int fd_;
  std::atomic<bool> woken_{false};
};

void set_response_timeout(modbus_t* context, Clock::duration wait) {
  const auto us = std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  modbus_set_response_timeout(context, static_cast<std::uint32_t>(us / 1000000),
                              static_cast<std::uint32_t>(us % 1000000));
}

// What both links share: opening the port on demand, telling its state, the
// way a failure is sorted out.
class LinkTransport : public BusTransport {
 public:
  LinkTransport(Context context, std::string name, milliseconds timeout, PortNotices notices)
      : name_(std::move(name)), timeout_(timeout), context_(std::move(context)), notices_(notices) {
    // No time-out per byte: the response time-out, set to what is left of the
    // exchange before each receive, bounds the whole answer.
    modbus_set_byte_timeout(context_.get(), 0, 0);
  }

  ModbusReply exchange(const ModbusRequest& request) override {
    if (waker_.woken()) return stopping();
    if (open_ && !in_step(request)) close_port();
    if (!open_) {
      if (const auto reason = open_port()) {
        if (waker_.woken()) return stopping();
        if (!down_ && notices_ == PortNotices::on_stderr) {
          std::cerr << name_ << ": cannot open: " << *reason
                    << "; trying again with the next request" << std::endl;
        }
        down_ = true;
        return link_failure(LinkError::io, "cannot open " + name_ + ": " + *reason);
      }
      open_ = true;
      in_step(request);  // a serial line may hold what it carried before it was opened
      if (down_ && notices_ == PortNotices::on_stderr) {
        std::cerr << name_ << ": open again" << std::endl;
      }
      down_ = false;
    }
    return carry(request);
  }

  void interrupt() override { waker_.wake(); }

 protected:
  // The reason when the port cannot be opened.
  virtual std::optional<std::string> open_port() = 0;
  // Whether the port is ready for the request, nothing left over from before.
  virtual bool in_step(const ModbusRequest& request) = 0;
  virtual ModbusReply carry(const ModbusRequest& request) = 0;
  virtual void close_port() {
    modbus_close(context_.get());
    open_ = false;
  }

  modbus_t* context() const { return context_.get(); }
  int fd() const { return modbus_get_socket(context_.get()); }

  ModbusReply stopping() {
    close_port();
    return link_failure(LinkError::io, "the link is stopping");
  }
  ModbusReply timed_out(const char* what) {
    return link_failure(LinkError::timeout,
                        std::string(what) + " within " + std::to_string(timeout_.count()) + " ms");
  }
  // A port or connection that failed: closed, to be opened again.
  ModbusReply lost(int error) {
    if (waker_.woken()) return stopping();
    ModbusReply reply = link_failure(LinkError::io, std::strerror(error));
    close_port();
    down_ = true;
    if (notices_ == PortNotices::on_stderr) {
      std::cerr << name_ << ": lost (" << reply.detail
                << "); opening it again with the next request" << std::endl;
    }
    return reply;
  }
  // libmodbus could not receive an answer: errno sorted out.
  ModbusReply receive_failed(int error) {
    switch (error) {
      case ETIMEDOUT:
        return timed_out("no complete answer");
      case EMBBADCRC:
        return link_failure(LinkError::crc, "the answer's CRC does not match");
      case EMBBADDATA:
        return link_failure(LinkError::bad_answer, "the answer is longer than a Modbus frame");
      default:
        return lost(error);
    }
  }

  const std::string name_;
  const milliseconds timeout_;
  bool open_ = false;
  Waker waker_;

 private:
  Context context_;
  const PortNotices notices_;
  bool down_ = false;  // told, until the port opens again
};

// Modbus TCP. The transport connects itself, to tell a name that does not
// resolve, a refusal and a time-out apart, and hands the socket to libmodbus,
// which receives each answer. Requests go out under our own transaction ids.
class TcpTransport final : public LinkTransport {
 public:
  TcpTransport(Context context, std::string host, std::string port, milliseconds timeout,
               PortNotices notices)
      : LinkTransport(std::move(context), "tcp:" + host + ":" + port, timeout, notices),
        host_(std::move(host)),
        port_(std::move(port)) {}

  void interrupt() override {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    LinkTransport::interrupt();
    // Wakes libmodbus's own wait for an answer, which watches only the socket.
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  }

 protected:
  std::optional<std::string> open_port() override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found); rc != 0) {
      return std::string("name not resolved (") +
             (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)) + ")";
    }
    const auto deadline = Clock::now() + timeout_;
    std::string reason = "no address to connect to";
    int s = -1;
    for (const addrinfo* a = found; a != nullptr && s < 0; a = a->ai_next) {
      s = connect_to(*a, deadline, reason);
    }
    freeaddrinfo(found);
    if (s < 0) return reason;
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (waker_.woken()) {
      ::close(s);
      return "the link is stopping";
    }
    socket_ = s;
    modbus_set_socket(context(), s);
    return std::nullopt;
  }

  // A read needs no look: a second answer to the previous request is told by
  // its transaction id and dropped, and a hang-up asks the read again. A write
  // is never sent twice, so it goes out only on a stream with nothing waiting
  // (a second answer, or a peer that hung up).
  bool in_step(const ModbusRequest& request) override {
    if (!request.is_write()) return true;
    pollfd waiting{fd(), POLLIN, 0};
    return poll(&waiting, 1, 0) == 0;
  }

  void close_port() override {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    LinkTransport::close_port();
    socket_ = -1;
  }

  // Some peers close the connection after every answer, and the next request
  // may go out before the close is seen. A read the peer hung up on before a
  // byte of its answer is asked again once on a new connection; a write is
  // never sent twice.
  ModbusReply carry(const ModbusRequest& request) override {
    int hung_up = 0;
    ModbusReply reply = carry_once(request, hung_up);
    if (hung_up == 0) return reply;
    if (request.is_write() || resending_) return lost(hung_up);
    close_port();
    resending_ = true;
    reply = exchange(request);
    resending_ = false;
    return reply;
  }

 private:
  // `hung_up` is the peer's close, when it came before any byte of the answer.
  // libmodbus's own wait bounds the whole answer by the time left, and a stop
  // ends it by shutting the socket down (interrupt()).
  ModbusReply carry_once(const ModbusRequest& request, int& hung_up) {
    const std::uint16_t previous = transaction_;
    const std::uint16_t transaction = ++transaction_;
    const std::vector<std::uint8_t> frame = tcp_request_frame(request, transaction);
    const auto deadline = Clock::now() + timeout_;
    if (auto failed = send_all(frame, deadline, hung_up)) return *failed;
    std::uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
    int size = -1;
    int error = 0;
    for (;;) {
      // libmodbus writes into the buffer only what it receives: a failure that
      // leaves this mark, the high byte of neither this nor the previous
      // transaction id, received nothing of an answer that could be ours.
      const auto mark = static_cast<std::uint8_t>((transaction >> 8) ^ 0x80);
      answer[0] = mark;
      set_response_timeout(context(), deadline - Clock::now());
      size = modbus_receive_confirmation(context(), answer);
      error = errno;
      if (waker_.woken()) return stopping();
      if (size < 0 && answer[0] == mark) {
        if (error == ETIMEDOUT) {
          close_port();  // a late answer would come under this request's transaction id
          return timed_out("no answer");
        }
        if (is_hang_up(error)) {
          hung_up = error;
          return link_failure(LinkError::io, std::strerror(hung_up));
        }
      }
      // A second answer to the previous request, whole: dropped, the next read,
      // within the same deadline whatever the peer keeps sending.
      const bool second_answer =
          size >= kMbapSize && answer[0] == (previous >> 8) && answer[1] == (previous & 0xFF);
      if (!second_answer) break;
      if (Clock::now() >= deadline) {
        close_port();
        return timed_out("no answer");
      }
    }
    ModbusReply reply =
        size < 0 ? receive_failed(error) : judge_tcp_answer(request, transaction, answer, size);
    // Whatever of this answer, or of a late one, may still come would be
    // taken for the next: only a clean answer or exception keeps the stream.
    if (!reply.ok() && reply.error != LinkError::exception && open_) close_port();
    return reply;
  }

  static bool is_hang_up(int error) { return error == ECONNRESET || error == EPIPE; }

  // Connects to one address before the deadline; -1 and the reason on failure.
  int connect_to(const addrinfo& address, Clock::time_point deadline, std::string& reason) {
    const int s = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol);
    if (s < 0) {
      reason = std::strerror(errno);
      return -1;
    }
    int error = 0;
    if (connect(s, address.ai_addr, address.ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        switch (waker_.until(s, POLLOUT, deadline)) {
          case Waker::Wait::ready: {
            socklen_t size = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            break;
          }
          case Waker::Wait::deadline:
            error = ETIMEDOUT;
            break;
          case Waker::Wait::woken:
            error = ECANCELED;
            break;
        }
      }
    }
    if (error == 0) return s;
    ::close(s);
    if (error == ETIMEDOUT) {
      reason =
          "connect time-out (no connection within " + std::to_string(timeout_.count()) + " ms)";
    } else if (error == ECONNREFUSED) {
      reason = "connection refused";
    } else {
      reason = std::strerror(error);
    }
    return -1;
  }

  // Sends the whole frame before the deadline; the failure otherwise.
  std::optional<ModbusReply> send_all(const std::vector<std::uint8_t>& frame,
                                      Clock::time_point deadline, int& hung_up) {
    for (std::size_t sent = 0; sent < frame.size();) {
      const ssize_t n =
          send(fd(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        switch (waker_.until(fd(), POLLOUT, deadline)) {
          case Waker::Wait::ready:
            continue;
          case Waker::Wait::deadline:
            close_port();
            return timed_out("the unit took no request");
          case Waker::Wait::woken:
            return stopping();
        }
      }
      const int error = n < 0 ? errno : EPIPE;
      if (sent == 0 && is_hang_up(error)) {
        hung_up = error;
        return link_failure(LinkError::io, std::strerror(error));
      }
      return lost(error);
    }
    return std::nullopt;
  }

  const std::string host_;
  const std::string port_;
  std::uint16_t transaction_ = 0;
  bool resending_ = false;
  std::mutex socket_mutex_;  // the socket against a shutdown from another thread
  int socket_ = -1;
};

// Modbus RTU. libmodbus sends the request and receives the answer; since its
// wait for an answer cannot be interrupted and restarts with every byte, the
// transport first waits itself, with the deadline and the waker, until the
// port holds the answer or the line has gone quiet.
class RtuTransport final : public LinkTransport {
 public:
  RtuTransport(Context context, const SerialLine& line, milliseconds timeout, PortNotices notices)
      : LinkTransport(std::move(context), "rtu:" + line.device, timeout, notices),
        device_(line.device),
        quiet_(quiet_time(line)) {}

 protected:
  std::optional<std::string> open_port() override {
    if (modbus_connect(context()) == -1) return serial_open_failure(device_, errno);
    return std::nullopt;
  }

  // Whatever came in and was not read before a request is dropped; what is
  // still on its way out is left to go.
  bool in_step(const ModbusRequest&) override {
    tcflush(fd(), TCIFLUSH);
    return true;
  }

  ModbusReply carry(const ModbusRequest& request) override {
    if (modbus_set_slave(context(), request.slave) == -1) {
      return link_failure(LinkError::bad_answer,
                          "slave " + std::to_string(request.slave) + " cannot be addressed");
    }
    std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(request.slave)};
    const std::vector<std::uint8_t> pdu = request_pdu(request);
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    const auto deadline = Clock::now() + timeout_;
    if (modbus_send_raw_request(context(), raw.data(), static_cast<int>(raw.size())) == -1) {
      return lost(errno);
    }
    const int expected = kRtuAddressSize + answer_pdu_size(request) + kCrcSize;
    ModbusReply reply;
    std::uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
    switch (await(expected, deadline)) {
      case Arrival::woken:
        return stopping();
      case Arrival::nothing:
        reply = timed_out("no answer");
        break;
      case Arrival::part:
        reply = timed_out("no complete answer");
        break;
      case Arrival::held: {
        // What libmodbus needs beyond what the port holds must follow at once.
        set_response_timeout(context(), std::min<Clock::duration>(deadline - Clock::now(), quiet_));
        const int size = modbus_receive_confirmation(context(), answer);
        if (size < 0) {
          reply = receive_failed(errno);
        } else if (size == 0) {  // libmodbus drops another slave's frame
          reply = link_failure(LinkError::wrong_slave,
                               "slave address " + std::to_string(answer[0]) + ", " +
                                   std::to_string(request.slave) + " expected");
        } else {
          reply = judge_rtu_answer(request, answer, size);
        }
        break;
      }
    }
    if (!reply.ok() && reply.error != LinkError::exception && open_ && !drain()) {
      if (waker_.woken()) return stopping();
      close_port();
      reply.detail += "; the line does not go quiet: port closed";
    }
    return reply;
  }

 private:
  enum class Arrival { held, part, nothing, woken };

  static milliseconds quiet_time(const SerialLine& line) {
    const int bits = 1 + line.data_bits + (line.parity == PARITY_NONE ? 0 : 1) + line.stop_bits;
    const auto ten_characters = milliseconds(10 * bits * 1000 / std::max(line.baud, 1) + 1);
    return std::max(kLeastQuiet, ten_characters);
  }

  int queued() const {
    int bytes = 0;
    return ioctl(fd(), FIONREAD, &bytes) == 0 ? bytes : 0;
  }

  // Waits until the port holds `expected` bytes, or some bytes and then
  // nothing more for the quiet time (an exception, or a frame that will not
  // be completed), or the deadline passes.
  Arrival await(int expected, Clock::time_point deadline) const {
    int seen = 0;
    auto last_change = Clock::now();
    bool readable = false;  // the port said so, with nothing held: a hang-up or an error
    for (;;) {
      const int held = queued();
      const auto now = Clock::now();
      // libmodbus's read tells what is wrong with a port readable with nothing in it.
      if (held >= expected || (readable && held == 0)) return Arrival::held;
      if (held != seen) {
        seen = held;
        last_change = now;
      } else if (held > 0 && now - last_change >= quiet_) {
        return Arrival::held;
      }
      if (now >= deadline) return held > 0 ? Arrival::part : Arrival::nothing;
      // A port that holds bytes stays readable: look again a little later.
      const Waker::Wait wait = held == 0
                                   ? waker_.until(fd(), POLLIN, deadline)
                                   : waker_.until(-1, 0, std::min(deadline, now + kLookEvery));
      if (wait == Waker::Wait::woken) return Arrival::woken;
      readable = held == 0 && wait == Waker::Wait::ready;
    }
  }

  // Reads and drops what the line still sends until it is quiet; false when
  // it is not quiet within the drain's bounds.
  bool drain() {
    const auto give_up = Clock::now() + kDrainTime;
    std::size_t dropped = 0;
    std::uint8_t sink[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
      const auto quiet_end = Clock::now() + quiet_;
      switch (waker_.until(fd(), POLLIN, std::min(quiet_end, give_up))) {
        case Waker::Wait::woken:
          return false;
        case Waker::Wait::deadline:
          return quiet_end <= give_up;
        case Waker::Wait::ready: {
          const ssize_t n = ::read(fd(), sink, sizeof sink);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) return false;
          dropped += static_cast<std::size_t>(n);
          if (dropped > kDrainBytes) return false;
        }
      }
    }
  }

  const std::string device_;
  const milliseconds quiet_;
};

char parity_letter(EnumParity parity) {
  switch (parity) {
    case PARITY_ODD:
      return 'O';
    case PARITY_EVEN:
      return 'E';
    default:
      return 'N';
  }
}

}  // namespace

std::string serial_open_failure(const std::string& device, int error) {
  std::string reason = std::strerror(error);
  if (error != EACCES && error != EPERM) return reason;
  // A serial port belongs to a group its users join (dialout on Debian).
  struct stat status {};
  const group* owner = stat(device.c_str(), &status) == 0 ? getgrgid(status.st_gid) : nullptr;
  const std::string name = owner != nullptr ? owner->gr_name : "dialout";
  return reason + " (the port belongs to group " + name + ": sudo usermod -aG " + name +
         " $USER, then log in again)";
}

std::unique_ptr<BusTransport> make_rtu_transport(const SerialLine& line,
                                                 std::chrono::milliseconds response_timeout,
                                                 PortNotices notices) {
  Context context(modbus_new_rtu(line.device.c_str(), line.baud, parity_letter(line.parity),
                                 line.data_bits, line.stop_bits));
  if (!context)
    throw std::invalid_argument("serial line " + line.device + ": " + modbus_strerror(errno));
  return std::make_unique<RtuTransport>(std::move(context), line, response_timeout, notices);
}

std::unique_ptr<BusTransport> make_tcp_transport(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds response_timeout,
                                                 PortNotices notices) {
  Context context(modbus_new_tcp_pi(host.c_str(), port.c_str()));
  if (!context)
    throw std::invalid_argument("tcp " + host + ":" + port + ": " + modbus_strerror(errno));
  return std::make_unique<TcpTransport>(std::move(context), host, port, response_timeout, notices);
}
