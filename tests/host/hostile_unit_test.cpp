// The libmodbus links against kr40-sim's hostile answers, on loopback TCP and
// on a pseudo-terminal: nothing of a damaged answer is taken, no answer holds
// an exchange past its time-out, and no unit holds up a bus that stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/modbus_transport.h"
#include "tests/support/loopback.h"
#include "tests/support/sim_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

const std::vector<std::string> kSim{KR40_SIM_COMMAND};

enum class Line { tcp, pty };

constexpr auto kTimeout = 300ms;
// What an exchange may take beyond its time-out: the drain of a serial line
// after a failure, and a loaded machine.
constexpr auto kBeyondTimeout = 1s;
constexpr std::uint16_t kPoison = 0xDEAD;  // what the simulator's hostile reads carry

std::unique_ptr<SimProcess> start_sim(Line line) {
  auto sim = std::make_unique<SimProcess>(
      kSim, line == Line::tcp ? std::vector<std::string>{"--listen", "tcp:127.0.0.1:0"}
                              : std::vector<std::string>{"--pty"});
  sim->where();
  return sim;
}

std::unique_ptr<BusTransport> transport_to(SimProcess& sim, Line line,
                                           std::chrono::milliseconds timeout) {
  return line == Line::tcp ? make_tcp_transport("127.0.0.1", std::to_string(sim.tcp_port()),
                                                timeout, PortNotices::left_to_caller)
                           : make_rtu_transport(SerialLine{sim.rtu_device()}, timeout,
                                                PortNotices::left_to_caller);
}

ModbusRequest request_of(ModbusFunction function, int address, int count, std::uint16_t value = 0) {
  ModbusRequest request;
  request.function = function;
  request.slave = 1;
  request.address = address;
  request.count = count;
  request.values[0] = value;
  return request;
}

// The poll's first read: input register 3 is the return air, 240 by default.
const ModbusRequest kReturnAir = request_of(ModbusFunction::read_input_registers, 1, 65);
const ModbusRequest kAlarmInputs = request_of(ModbusFunction::read_discrete_inputs, 188, 118);
const ModbusRequest kSetpoint = request_of(ModbusFunction::write_single_register, 8, 1, 250);

void expect_sound_return_air(const ModbusReply& reply) {
  ASSERT_TRUE(reply.ok()) << reply.detail;
  ASSERT_EQ(reply.registers.size(), 65u);
  EXPECT_EQ(reply.registers[2], 240);
  EXPECT_EQ(std::count(reply.registers.begin(), reply.registers.end(), kPoison), 0);
}

struct Hostile {
  const char* what;
  Line line;
  const char* fault;
  ModbusRequest request;
  LinkError error;
  const char* detail;
};

void PrintTo(const Hostile& c, std::ostream* os) {
  *os << c.what;
}

class HostileUnit : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileUnit, NothingOfTheAnswerIsTakenAndTheExchangeEndsInTime) {
  const Hostile& c = GetParam();
  auto sim = start_sim(c.line);
  const auto transport = transport_to(*sim, c.line, kTimeout);
  expect_sound_return_air(transport->exchange(kReturnAir));
  ASSERT_EQ(sim->command(std::string("fault ") + c.fault), "ok");

  const auto start = Clock::now();
  const ModbusReply reply = transport->exchange(c.request);
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.error, c.error) << reply.detail;
  EXPECT_THAT(reply.detail, HasSubstr(c.detail));
  EXPECT_TRUE(reply.registers.empty());
  EXPECT_TRUE(reply.bits.empty());
  EXPECT_LT(took, kTimeout + kBeyondTimeout);

  ASSERT_EQ(sim->command("clear faults"), "ok");
  expect_sound_return_air(transport->exchange(kReturnAir));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileUnit,
    ::testing::Values(
        Hostile{"unit_tcp", Line::tcp, "unit", kReturnAir, LinkError::wrong_slave,
                "unit id 2, 1 expected"},
        Hostile{"unit_pty", Line::pty, "unit", kReturnAir, LinkError::wrong_slave,
                "slave address 2, 1 expected"},
        Hostile{"unit_of_a_write_tcp", Line::tcp, "unit", kSetpoint, LinkError::wrong_slave,
                "unit id 2, 1 expected"},
        Hostile{"protocol_low_tcp", Line::tcp, "protocol low", kReturnAir, LinkError::bad_answer,
                "protocol id 0x0001, 0 expected"},
        Hostile{"protocol_high_tcp", Line::tcp, "protocol high", kReturnAir, LinkError::bad_answer,
                "protocol id 0x0100, 0 expected"},
        Hostile{"protocol_of_a_write_tcp", Line::tcp, "protocol high", kSetpoint,
                LinkError::bad_answer, "protocol id 0x0100, 0 expected"},
        Hostile{"transaction_tcp", Line::tcp, "transaction", kReturnAir, LinkError::bad_answer,
                "transaction id "},
        Hostile{"transaction_of_a_write_tcp", Line::tcp, "transaction", kSetpoint,
                LinkError::bad_answer, "transaction id "},
        Hostile{"function_tcp", Line::tcp, "function", kReturnAir, LinkError::bad_answer,
                "function 3, 4 expected"},
        Hostile{"function_pty", Line::pty, "function", kReturnAir, LinkError::bad_answer,
                "function 3, 4 expected"},
        Hostile{"function_of_a_write_pty", Line::pty, "function", kSetpoint, LinkError::bad_answer,
                "function 5, 6 expected"},
        Hostile{"count_short_tcp", Line::tcp, "count short", kReturnAir, LinkError::bad_answer,
                "byte count 128, 130 for 65 registers expected"},
        Hostile{"count_odd_pty", Line::pty, "count odd", kReturnAir, LinkError::bad_answer,
                "byte count 129, 130 for 65 registers expected"},
        Hostile{"count_short_bits_pty", Line::pty, "count short", kAlarmInputs,
                LinkError::bad_answer, "byte count 14, 15 for 118 bits expected"},
        Hostile{"count_odd_bits_tcp", Line::tcp, "count odd", kAlarmInputs, LinkError::bad_answer,
                "byte count 14, 15 for 118 bits expected"},
        Hostile{"exception_0_tcp", Line::tcp, "exception 0", kReturnAir, LinkError::exception,
                "exception 0 (a code Modbus does not define)"},
        Hostile{"exception_0_pty", Line::pty, "exception 0", kReturnAir, LinkError::exception,
                "exception 0 (a code Modbus does not define)"},
        Hostile{"half_tcp", Line::tcp, "half", kReturnAir, LinkError::timeout,
                "no complete answer within 300 ms"},
        Hostile{"half_pty", Line::pty, "half", kReturnAir, LinkError::timeout,
                "no complete answer within 300 ms"},
        Hostile{"dribble_tcp", Line::tcp, "dribble 40", kReturnAir, LinkError::timeout,
                "no complete answer within 300 ms"},
        Hostile{"dribble_pty", Line::pty, "dribble 40", kReturnAir, LinkError::timeout,
                "no complete answer within 300 ms"},
        Hostile{"stream_tcp", Line::tcp, "stream", kReturnAir, LinkError::bad_answer,
                "transaction id 57005"},
        Hostile{"stream_pty", Line::pty, "stream", kReturnAir, LinkError::wrong_slave,
                "slave address 222, 1 expected; the line does not go quiet: port closed"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

class SecondAnswer : public ::testing::TestWithParam<Line> {};

// Each answer is followed at once by a poisoned one of the same shape, which
// must not pass for the answer to the next request.
TEST_P(SecondAnswer, IsNotTakenForTheNextRequestsAnswer) {
  auto sim = start_sim(GetParam());
  ASSERT_EQ(sim->command("fault twice"), "ok");
  const auto transport = transport_to(*sim, GetParam(), kTimeout);
  for (int i = 0; i < 3; ++i) expect_sound_return_air(transport->exchange(kReturnAir));
}

// A write's second echo, or a read's second answer, before a write or a read:
// none is taken for the answer that follows, and every request is carried out.
TEST_P(SecondAnswer, IsNotTakenWithReadsAndWritesInTurn) {
  auto sim = start_sim(GetParam());
  ASSERT_EQ(sim->command("fault twice"), "ok");
  const auto transport = transport_to(*sim, GetParam(), kTimeout);
  for (int i = 0; i < 3; ++i) {
    expect_sound_return_air(transport->exchange(kReturnAir));
    const ModbusReply written = transport->exchange(kSetpoint);
    ASSERT_TRUE(written.ok()) << written.detail;
    ASSERT_TRUE(transport->exchange(kSetpoint).ok());
  }
  expect_sound_return_air(transport->exchange(kReturnAir));
}

INSTANTIATE_TEST_SUITE_P(Lines, SecondAnswer, ::testing::Values(Line::tcp, Line::pty),
                         [](const auto& p) { return p.param == Line::tcp ? "tcp" : "pty"; });

// A peer that answers the first read, then sends that answer again and again
// without end: each copy is a second answer to drop, and the exchange still
// ends by its time-out.
class RepeatingPeer {
 public:
  RepeatingPeer() {
    sockaddr_in address{};
    listener_ = listen_on_loopback(1, address);
    port_ = std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~RepeatingPeer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  const std::string& port() const { return port_; }

 private:
  void serve() {
    const int peer = accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    // The answer to a read of 65 input registers, under the request's id.
    std::uint8_t request[12];
    if (recv(peer, request, sizeof request, MSG_WAITALL) == sizeof request) {
      std::vector<std::uint8_t> answer{request[0], request[1], 0, 0, 0, 133, 1, 4, 130};
      answer.resize(answer.size() + 130, 0);
      send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (recv(peer, request, sizeof request, MSG_WAITALL) == sizeof request) {
        while (!stop_ && send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) > 0) {
        }
      }
    }
    close(peer);
  }

  int listener_ = -1;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SecondAnswers, WithoutEndLeaveTheExchangeToItsTimeOut) {
  RepeatingPeer peer;
  const auto transport =
      make_tcp_transport("127.0.0.1", peer.port(), kTimeout, PortNotices::left_to_caller);
  ASSERT_TRUE(transport->exchange(kReturnAir).ok());
  const auto start = Clock::now();
  const ModbusReply reply = transport->exchange(kReturnAir);
  EXPECT_EQ(reply.error, LinkError::timeout) << reply.detail;
  EXPECT_LT(Clock::now() - start, kTimeout + kBeyondTimeout);
}

// The far end of a serial line going away mid-exchange ends the exchange then,
// not at its time-out.
TEST(SerialLine, WhoseFarEndHangsUpEndsTheExchangeAtOnce) {
  auto sim = start_sim(Line::pty);
  ASSERT_EQ(sim->command("fault drop 1"), "ok");
  const auto transport = transport_to(*sim, Line::pty, 10s);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    sim->stop();
  });
  const auto start = Clock::now();
  const ModbusReply reply = transport->exchange(kReturnAir);
  const auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(reply.error, LinkError::io) << reply.detail;
  EXPECT_LT(took, 5s);
}

// A client that says when its request is about to go on the wire.
class Watcher final : public ModbusClient {
 public:
  bool wants(std::uint64_t) const override {
    sending = true;
    return true;
  }
  void receive(std::uint64_t, const ModbusRequest&, const ModbusReply&) override {}
  mutable std::atomic<bool> sending{false};
};

struct Stop {
  const char* what;
  Line line;
  const char* fault;
};

void PrintTo(const Stop& c, std::ostream* os) {
  *os << c.what;
}

class StoppingBus : public ::testing::TestWithParam<Stop> {};

// The unit holds the exchange as long as its time-out lets it; the bus stops
// all the same.
TEST_P(StoppingBus, EndsWithinASecondWhateverTheUnitSends) {
  auto sim = start_sim(GetParam().line);
  ASSERT_EQ(sim->command(std::string("fault ") + GetParam().fault), "ok");
  Watcher client;
  auto link = std::make_unique<BusLink>(transport_to(*sim, GetParam().line, 10s));
  link->submit(client, 1, kReturnAir);
  const auto deadline = Clock::now() + 5s;
  while (!client.sending && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(client.sending);
  std::this_thread::sleep_for(200ms);  // well into the exchange

  const auto start = Clock::now();
  link.reset();
  EXPECT_LT(Clock::now() - start, 1s);
}

INSTANTIATE_TEST_SUITE_P(Units, StoppingBus,
                         ::testing::Values(Stop{"silent_tcp", Line::tcp, "drop 1"},
                                           Stop{"silent_pty", Line::pty, "drop 1"},
                                           Stop{"dribbling_tcp", Line::tcp, "dribble 20"},
                                           Stop{"dribbling_pty", Line::pty, "dribble 20"},
                                           Stop{"half_frame_tcp", Line::tcp, "half"},
                                           Stop{"streaming_tcp", Line::tcp, "stream"},
                                           Stop{"streaming_pty", Line::pty, "stream"}),
                         [](const auto& p) { return std::string(p.param.what); });

// A port on loopback that nobody listens on.
std::string closed_port() {
  return std::to_string(free_loopback_port());
}

// A listener whose queue of connections is full: the next connection is
// never set up and times out.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    listener_ = listen_on_loopback(0, address);
    const socklen_t length = sizeof address;
    port_ = std::to_string(ntohs(address.sin_port));
    for (int& filler : fillers_) {
      filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
    std::this_thread::sleep_for(50ms);  // the handshakes of the fillers
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  const std::string& port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  std::string port_;
};

struct OpenFailure {
  const char* what;
  std::string host;
  std::function<std::string()> port;
  const char* reason;
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
  *os << c.what;
}

class TcpOpen : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(TcpOpen, FailureNamesItsCause) {
  const OpenFailure& c = GetParam();
  FullListener full;
  const std::string port = c.port ? c.port() : full.port();
  const std::string name = "tcp:" + c.host + ":" + port;
  const auto transport = make_tcp_transport(c.host, port, kTimeout, PortNotices::left_to_caller);
  ::testing::internal::CaptureStderr();
  const ModbusReply reply = transport->exchange(kReturnAir);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "left to the caller";
  EXPECT_EQ(reply.error, LinkError::io);
  EXPECT_THAT(reply.detail, HasSubstr("cannot open " + name + ": " + c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, TcpOpen,
    ::testing::Values(OpenFailure{"name_not_resolved", "nosuchhost.invalid",
                                  [] { return std::string("502"); }, "name not resolved ("},
                      OpenFailure{"refused", "127.0.0.1", closed_port, "connection refused"},
                      OpenFailure{"timed_out", "127.0.0.1", nullptr,
                                  "connect time-out (no connection within 300 ms)"}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
