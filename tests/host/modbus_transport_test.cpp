#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/modbus_transport.h"
#include "tests/support/loopback.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A Modbus TCP slave on loopback, in the test's own process, that can be told
// to misbehave once.
class LoopbackSlave {
 public:
  enum class Fault { none, drop, exception, other_value, other_unit, hang_up };

  LoopbackSlave() : context_(modbus_new_tcp("127.0.0.1", 0)) {
    listener_ = modbus_tcp_listen(context_, 1);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
    mapping_ = modbus_mapping_new(64, 64, 64, 64);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    server_ = std::thread([this] { serve(); });
  }
  ~LoopbackSlave() {
    if (write(stop_[1], "x", 1) != 1) std::terminate();
    server_.join();
    for (int fd : {stop_[0], stop_[1], listener_, connection_}) {
      if (fd >= 0) close(fd);
    }
    modbus_mapping_free(mapping_);
    modbus_free(context_);
  }

  const std::string& port() const { return port_; }
  // The next `times` requests meet `fault`.
  void fail_next(Fault fault, int times = 1) {
    faults_left_ = times;
    fault_ = fault;
  }
  // From now on, as a gateway that closes after every answer, seen late:
  // the next request on a connection that was answered meets the close.
  void close_after_each_answer() { close_after_answer_ = true; }
  int requests() const { return requests_; }
  template <typename Change>
  void change(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(*mapping_);
  }

 private:
  void serve() {
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
      pollfd fds[] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
      if (poll(fds, connection_ >= 0 ? 3 : 2, -1) < 0) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        if (connection_ >= 0) close(connection_);
        connection_ = modbus_tcp_accept(context_, &listener_);
        answered_ = false;
        continue;
      }
      if (close_after_answer_ && answered_) {
        close(connection_);  // the request unread: the peer meets a reset
        connection_ = -1;
        answered_ = false;
        continue;
      }
      modbus_set_socket(context_, connection_);
      const int length = modbus_receive(context_, query);
      if (length > 0) ++requests_;
      if (length == -1) {
        close(connection_);
        connection_ = -1;
      } else if (length > 0) {
        answer(query, length);
      }
    }
  }

  void answer(std::uint8_t* query, int length) {
    const int header = modbus_get_header_length(context_);
    const Fault fault = fault_;
    if (fault != Fault::none && --faults_left_ <= 0) fault_ = Fault::none;
    switch (fault) {
      case Fault::drop:
        return;
      case Fault::hang_up:
        close(connection_);
        connection_ = -1;
        return;
      case Fault::exception:
        modbus_reply_exception(context_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        return;
      case Fault::other_value:
        query[header + 4] ^= 1;  // the unit takes, and echoes, another value
        break;
      case Fault::other_unit:
        query[header - 1] ^= 1;
        break;
      case Fault::none:
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    modbus_reply(context_, query, length, mapping_);
    answered_ = true;
  }

  modbus_t* context_;
  int listener_ = -1;
  int connection_ = -1;
  int stop_[2] = {-1, -1};
  std::string port_;
  std::mutex mutex_;
  modbus_mapping_t* mapping_;
  std::atomic<Fault> fault_{Fault::none};
  std::atomic<int> faults_left_{0};
  std::atomic<bool> close_after_answer_{false};
  bool answered_ = false;  // on the connection now open
  std::atomic<int> requests_{0};
  std::thread server_;
};

ModbusRequest request_of(ModbusFunction function, int address, int count,
                         std::vector<std::uint16_t> values = {}) {
  ModbusRequest request;
  request.function = function;
  request.slave = 1;
  request.address = address;
  request.count = count;
  std::copy(values.begin(), values.end(), request.values.begin());
  return request;
}

class Transport : public ::testing::Test {
 protected:
  Transport() {
    slave.change([](modbus_mapping_t& map) {
      map.tab_input_registers[3] = 245;
      map.tab_input_registers[4] = 0xBEEF;
      map.tab_registers[8] = 240;
      map.tab_bits[14] = 1;
      map.tab_input_bits[2] = 1;
    });
  }

  ModbusReply exchange(const ModbusRequest& request) { return transport->exchange(request); }

  LoopbackSlave slave;
  std::unique_ptr<BusTransport> transport =
      make_tcp_transport("127.0.0.1", slave.port(), std::chrono::milliseconds(300));
};

TEST_F(Transport, ReadsCarryTheUnitsValues) {
  const ModbusReply inputs = exchange(request_of(ModbusFunction::read_input_registers, 3, 2));
  ASSERT_TRUE(inputs.ok()) << inputs.detail;
  EXPECT_THAT(inputs.registers, ElementsAre(245, 0xBEEF));
  const ModbusReply holding = exchange(request_of(ModbusFunction::read_holding_registers, 8, 1));
  EXPECT_THAT(holding.registers, ElementsAre(240));
  const ModbusReply coils = exchange(request_of(ModbusFunction::read_coils, 13, 3));
  EXPECT_THAT(coils.bits, ElementsAre(0, 1, 0));
  const ModbusReply inputs_bits = exchange(request_of(ModbusFunction::read_discrete_inputs, 1, 2));
  EXPECT_THAT(inputs_bits.bits, ElementsAre(0, 1));
}

struct WriteCase {
  const char* what;
  ModbusRequest request;
  std::array<std::uint16_t, 2> echo;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.what;
}

class TransportWrite : public Transport, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(TransportWrite, EchoIsTheUnitsAndTheWriteIsApplied) {
  const ModbusReply reply = exchange(GetParam().request);
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_EQ(reply.echo, GetParam().echo);
  // The unit's map holds what was written.
  const ModbusRequest& written = GetParam().request;
  const bool coil = written.function == ModbusFunction::write_single_coil;
  const ModbusReply back = exchange(
      request_of(coil ? ModbusFunction::read_coils : ModbusFunction::read_holding_registers,
                 written.address, written.count));
  for (int i = 0; i < written.count; ++i) {
    const auto index = static_cast<std::size_t>(i);
    EXPECT_EQ(coil ? back.bits.at(index) : back.registers.at(index), written.values[index]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, TransportWrite,
    ::testing::Values(
        WriteCase{
            "coil_on", request_of(ModbusFunction::write_single_coil, 14, 1, {1}), {14, 0xFF00}},
        WriteCase{"coil_off", request_of(ModbusFunction::write_single_coil, 14, 1, {0}), {14, 0}},
        WriteCase{
            "register", request_of(ModbusFunction::write_single_register, 8, 1, {255}), {8, 255}},
        WriteCase{"block",
                  request_of(ModbusFunction::write_multiple_registers, 40, 3, {7, 8, 9}),
                  {40, 3}}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(Transport, WriteEchoIsTakenFromTheAnswerNotTheRequest) {
  slave.fail_next(LoopbackSlave::Fault::other_value);
  const ModbusReply reply =
      exchange(request_of(ModbusFunction::write_single_register, 8, 1, {240}));
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_EQ(reply.echo[0], 8);
  EXPECT_EQ(reply.echo[1], 241);
}

struct FaultCase {
  const char* what;
  LoopbackSlave::Fault fault;
  ModbusRequest request;
  LinkError error;
  const char* detail;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.what;
}

class TransportFault : public Transport, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransportFault, IsReportedAndTheNextExchangeSucceeds) {
  slave.fail_next(GetParam().fault);
  const ModbusReply reply = exchange(GetParam().request);
  EXPECT_EQ(reply.error, GetParam().error) << reply.detail;
  EXPECT_THAT(reply.detail, HasSubstr(GetParam().detail));
  if (GetParam().error == LinkError::exception) {
    EXPECT_EQ(reply.exception_code, 2);
  }
  const ModbusReply next = exchange(request_of(ModbusFunction::read_holding_registers, 8, 1));
  ASSERT_TRUE(next.ok()) << next.detail;
  EXPECT_THAT(next.registers, ElementsAre(240));
}

const ModbusRequest kRead = request_of(ModbusFunction::read_input_registers, 3, 2);
const ModbusRequest kWrite = request_of(ModbusFunction::write_single_register, 8, 1, {240});

INSTANTIATE_TEST_SUITE_P(
    Faults, TransportFault,
    ::testing::Values(FaultCase{"read_refused", LoopbackSlave::Fault::exception, kRead,
                                LinkError::exception, "exception 2 (Illegal data address)"},
                      FaultCase{"write_refused", LoopbackSlave::Fault::exception, kWrite,
                                LinkError::exception, "exception 2 (Illegal data address)"},
                      FaultCase{"read_unanswered", LoopbackSlave::Fault::drop, kRead,
                                LinkError::timeout, "no answer within 300 ms"},
                      FaultCase{"write_unanswered", LoopbackSlave::Fault::drop, kWrite,
                                LinkError::timeout, "no answer within 300 ms"},
                      FaultCase{"write_answered_by_another_unit", LoopbackSlave::Fault::other_unit,
                                kWrite, LinkError::wrong_slave, "unit id 0, 1 expected"},
                      FaultCase{"write_hung_up", LoopbackSlave::Fault::hang_up, kWrite,
                                LinkError::io, ""}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

struct HangUpCase {
  const char* what;
  ModbusRequest request;
  int hang_ups;
  bool answered;
  int sent;  // times the request reached the unit
};

void PrintTo(const HangUpCase& c, std::ostream* os) {
  *os << c.what;
}

class TransportHangUp : public Transport, public ::testing::WithParamInterface<HangUpCase> {};

// The unit hangs up on the request before answering: a read is asked again
// once on a new connection, a write never twice.
TEST_P(TransportHangUp, AsksAReadAgainOnceAndAWriteNever) {
  ASSERT_TRUE(exchange(kRead).ok());
  const int before = slave.requests();
  slave.fail_next(LoopbackSlave::Fault::hang_up, GetParam().hang_ups);
  CaptureStderr();
  const ModbusReply reply = exchange(GetParam().request);
  const std::string told = GetCapturedStderr();
  EXPECT_EQ(reply.ok(), GetParam().answered) << reply.detail;
  if (!GetParam().answered) {
    EXPECT_EQ(reply.error, LinkError::io);
    EXPECT_THAT(told, HasSubstr(": lost ("));
  } else {
    EXPECT_THAT(reply.registers, ElementsAre(245, 0xBEEF));
    EXPECT_EQ(told, "");
  }
  EXPECT_EQ(slave.requests() - before, GetParam().sent);
  EXPECT_TRUE(exchange(kRead).ok());
}

INSTANTIATE_TEST_SUITE_P(HangUps, TransportHangUp,
                         ::testing::Values(HangUpCase{"read_once", kRead, 1, true, 2},
                                           HangUpCase{"read_twice", kRead, 2, false, 2},
                                           HangUpCase{"write", kWrite, 1, false, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// A gateway that closes after every answer, the close seen only once the
// next request is out: every read is answered.
TEST_F(Transport, ReadsThroughAPeerThatClosesAfterEachAnswer) {
  slave.close_after_each_answer();
  std::vector<ModbusReply> replies;
  CaptureStderr();
  for (int i = 0; i < 12; ++i) replies.push_back(exchange(kRead));
  EXPECT_EQ(GetCapturedStderr(), "");
  for (const ModbusReply& reply : replies) {
    EXPECT_TRUE(reply.ok()) << reply.detail;
    EXPECT_THAT(reply.registers, ElementsAre(245, 0xBEEF));
  }
  EXPECT_EQ(slave.requests(), 12);
}

TEST_F(Transport, TellsALostConnectionAndItsReturnOnStandardError) {
  ASSERT_TRUE(exchange(kRead).ok());
  slave.fail_next(LoopbackSlave::Fault::hang_up);
  CaptureStderr();
  EXPECT_EQ(exchange(kWrite).error, LinkError::io);
  EXPECT_TRUE(exchange(kRead).ok());
  const std::string told = GetCapturedStderr();
  EXPECT_THAT(told, HasSubstr("tcp:127.0.0.1:" + slave.port() + ": lost ("));
  EXPECT_THAT(told, HasSubstr("tcp:127.0.0.1:" + slave.port() + ": open again"));
}

// A serial port that refuses its user names the group that owns it, and
// how to join it; other reasons stay the system's own.
TEST(SerialOpenFailure, NamesTheGroupToJoinForARefusal) {
  const std::string port = ::testing::TempDir() + "/serial_open_failure_port";
  { std::ofstream(port) << ""; }
  const group* owner = getgrgid(getgid());
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(chown(port.c_str(), static_cast<uid_t>(-1), owner->gr_gid), 0);
  const std::string name = owner->gr_name;
  EXPECT_EQ(serial_open_failure(port, EACCES), "Permission denied (the port belongs to group " +
                                                   name + ": sudo usermod -aG " + name +
                                                   " $USER, then log in again)");
  EXPECT_EQ(serial_open_failure(port, ENOENT), "No such file or directory");
  EXPECT_THAT(serial_open_failure("/nonexistent/ttyUSB9", EACCES),
              HasSubstr("group dialout: sudo usermod -aG dialout $USER"));
  std::remove(port.c_str());
}

TEST(TransportUnreachable, IsAnIoFailureToldOnce) {
  // A port that nobody listens on.
  const std::string port = std::to_string(free_loopback_port());

  const auto transport = make_tcp_transport("127.0.0.1", port, std::chrono::milliseconds(300));
  CaptureStderr();
  const ModbusReply first = transport->exchange(kRead);
  const ModbusReply second = transport->exchange(kRead);
  const std::string told = GetCapturedStderr();
  EXPECT_EQ(first.error, LinkError::io);
  EXPECT_EQ(second.error, LinkError::io);
  EXPECT_THAT(first.detail, HasSubstr("cannot open tcp:127.0.0.1:" + port));
  EXPECT_EQ(told, "tcp:127.0.0.1:" + port +
                      ": cannot open: connection refused; trying again with the next request\n");
}

}  // namespace
