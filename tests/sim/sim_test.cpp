// kr40-sim driven as the host sees it: a separate process on loopback TCP or a
// pseudo-terminal, read and written by a libmodbus master.

#include <modbus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/wire.h"
#include "tests/support/sim_process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The simulator, run under the tests' own emulator in a cross build.
const std::vector<std::string> kSim{KR40_SIM_COMMAND};

enum class Transport { tcp, pty };

std::string transport_name(Transport transport) {
  return transport == Transport::tcp ? "Tcp" : "Pty";
}
void PrintTo(Transport transport, std::ostream* out) {
  *out << transport_name(transport);
}

enum class Kind { coils, inputs, holding, input_registers };

struct Read {
  Kind kind;
  int address;
  int count;
};

// What a master got back: the values, or the errno of the failure.
struct Answer {
  int error = 0;
  std::vector<int> values;
};

// A libmodbus master on the simulator, with a short response time-out so that
// an unanswered request fails quickly.
class Master {
 public:
  Master(Transport transport, SimProcess& sim, int slave = 1,
         std::chrono::milliseconds timeout = 1000ms)
      : transport_(transport),
        context_(transport == Transport::tcp
                     ? modbus_new_tcp("127.0.0.1", sim.tcp_port())
                     : modbus_new_rtu(sim.rtu_device().c_str(), 9600, 'N', 8, 1)) {
    if (!context_) throw std::runtime_error("cannot create a master");
    modbus_set_slave(context_.get(), slave);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    modbus_set_response_timeout(context_.get(), static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000));
    if (modbus_connect(context_.get()) != 0)
      throw std::runtime_error(std::string("cannot connect: ") + modbus_strerror(errno));
  }

  void set_slave(int slave) { modbus_set_slave(context_.get(), slave); }

  Answer read(const Read& read) {
    Answer answer;
    std::vector<std::uint16_t> words(static_cast<std::size_t>(read.count));
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(read.count));
    modbus_t* m = context_.get();
    int got = -1;
    switch (read.kind) {
      case Kind::coils:
        got = modbus_read_bits(m, read.address, read.count, bits.data());
        break;
      case Kind::inputs:
        got = modbus_read_input_bits(m, read.address, read.count, bits.data());
        break;
      case Kind::holding:
        got = modbus_read_registers(m, read.address, read.count, words.data());
        break;
      case Kind::input_registers:
        got = modbus_read_input_registers(m, read.address, read.count, words.data());
        break;
    }
    if (got < 0) {
      answer.error = errno;
      return answer;
    }
    const bool is_bits = read.kind == Kind::coils || read.kind == Kind::inputs;
    for (int i = 0; i < got; ++i) answer.values.push_back(is_bits ? bits[i] : words[i]);
    return answer;
  }

  int value(Kind kind, int address) {
    const Answer answer = read({kind, address, 1});
    if (answer.error) throw std::runtime_error(modbus_strerror(answer.error));
    return answer.values.at(0);
  }

  // Sends a request PDU as given (libmodbus adds the header and the CRC) and
  // returns the PDU of the unit's answer, as it came: libmodbus checks no echo.
  Bytes exchange(const Bytes& pdu) {
    Bytes request{static_cast<std::uint8_t>(modbus_get_slave(context_.get()))};
    request.insert(request.end(), pdu.begin(), pdu.end());
    if (modbus_send_raw_request(context_.get(), request.data(), static_cast<int>(request.size())) <
        0)
      throw std::runtime_error("cannot send");
    Bytes answer(MODBUS_TCP_MAX_ADU_LENGTH);
    const int length = modbus_receive_confirmation(context_.get(), answer.data());
    if (length < 0) throw std::runtime_error(std::string("no answer: ") + modbus_strerror(errno));
    const int header = modbus_get_header_length(context_.get());
    const int crc = transport_ == Transport::tcp ? 0 : 2;
    return Bytes(answer.begin() + header, answer.begin() + length - crc);
  }

  int write_register(int address, int value) {
    return modbus_write_register(context_.get(), address, static_cast<std::uint16_t>(value)) < 0
               ? errno
               : 0;
  }

 private:
  struct Close {
    void operator()(modbus_t* m) const {
      modbus_close(m);
      modbus_free(m);
    }
  };
  Transport transport_;
  std::unique_ptr<modbus_t, Close> context_;
};

std::vector<std::string> transport_args(Transport transport) {
  if (transport == Transport::tcp) return {"--listen", "tcp:127.0.0.1:0"};
  return {"--pty"};
}

std::unique_ptr<SimProcess> start_sim(Transport transport, std::vector<std::string> args = {}) {
  std::vector<std::string> all = transport_args(transport);
  all.insert(all.end(), args.begin(), args.end());
  auto sim = std::make_unique<SimProcess>(kSim, all);
  sim->where();
  return sim;
}

// The eleven reads of the driver's poll round.
constexpr Read kPollReads[] = {
    {Kind::input_registers, 1, 65}, {Kind::input_registers, 136, 9},
    {Kind::holding, 8, 1},          {Kind::holding, 13, 1},
    {Kind::coils, 14, 1},           {Kind::inputs, 1, 11},
    {Kind::inputs, 16, 5},          {Kind::inputs, 31, 6},
    {Kind::inputs, 48, 4},          {Kind::inputs, 64, 60},
    {Kind::inputs, 188, 118},
};

// The PDU of the answer to a read: function, byte count, the items.
std::size_t answer_pdu(const Read& read) {
  const bool words = read.kind == Kind::holding || read.kind == Kind::input_registers;
  return 2 + static_cast<std::size_t>(words ? 2 * read.count : (read.count + 7) / 8);
}
constexpr std::size_t kReadRequestPdu = 5;  // function, address, count

TEST(SimWire, ExchangeTimeCountsBothFramesAndTheirSilences) {
  struct Case {
    long baud;
    std::size_t request, answer;
    long long ns;
  };
  const Case cases[] = {
      // Coil 14 read: 8 + 6 bytes and 7 characters of silence, 11 bits each.
      {9600, 5, 3, 21 * 11 * 1000000000LL / 9600},
      {19200, 5, 3, 21 * 11 * 1000000000LL / 19200},
      // Input registers 1..65: 8 + 135 bytes.
      {9600, 5, 132, 150 * 11 * 1000000000LL / 9600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtu_exchange_time(c.baud, c.request, c.answer).count(), c.ns)
        << c.baud << " " << c.request << " " << c.answer;
  }
  // The whole poll round: 324 bytes and 22 silences, 459.5 ms at 9600 baud.
  std::chrono::nanoseconds round{0};
  for (const Read& read : kPollReads)
    round += rtu_exchange_time(9600, kReadRequestPdu, answer_pdu(read));
  EXPECT_NEAR(static_cast<double>(round.count()), 401.0 * 11 / 9600 * 1e9, 11.0);
}

// With a modelled line no answer comes before its exchange would have ended,
// and the answers are those of the unit.
TEST(SimWire, AnswersLeaveNoSoonerThanTheLineAllows) {
  for (const Transport transport : {Transport::tcp, Transport::pty}) {
    auto sim = start_sim(transport, {"--wire-baud", "19200"});
    Master m(transport, *sim, 1, 2000ms);
    ASSERT_EQ(m.value(Kind::coils, 14), 1);  // connected before the clock starts
    std::chrono::nanoseconds modelled{0};
    const auto start = std::chrono::steady_clock::now();
    for (const Read& read : kPollReads) {
      ASSERT_EQ(m.read(read).error, 0) << transport_name(transport) << " " << read.address;
      modelled += rtu_exchange_time(19200, kReadRequestPdu, answer_pdu(read));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, modelled) << transport_name(transport);
    EXPECT_EQ(m.value(Kind::input_registers, 3), 240);
  }
}

class OnEachTransport : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { sim_ = start_sim(GetParam()); }
  Master master(int slave = 1, std::chrono::milliseconds timeout = 1000ms) {
    return Master(GetParam(), *sim_, slave, timeout);
  }
  void command_ok(const std::string& line) { ASSERT_EQ(sim_->command(line), "ok") << line; }

  std::unique_ptr<SimProcess> sim_;
};

TEST_P(OnEachTransport, AnswersThePollWithAUnitRunningWithoutAlarm) {
  Master m = master();
  for (const Read& read : kPollReads) {
    const Answer answer = m.read(read);
    ASSERT_EQ(answer.error, 0) << read.address << ": " << modbus_strerror(answer.error);
    ASSERT_EQ(answer.values.size(), static_cast<std::size_t>(read.count));
    if (read.kind != Kind::inputs) continue;
    for (int i = 0; i < read.count; ++i) {
      const int input = read.address + i;
      if (input <= 303) {
        EXPECT_EQ(answer.values[i], 0) << "discrete input " << input;
      }
    }
  }
  EXPECT_EQ(m.value(Kind::coils, 14), 1);             // on
  EXPECT_EQ(m.value(Kind::input_registers, 3), 240);  // 24.0 °C
  EXPECT_EQ(m.value(Kind::input_registers, 4), 500);  // 50.0 %
  EXPECT_EQ(m.value(Kind::holding, 8), 240);          // setpoint 24.0 °C
  EXPECT_EQ(m.value(Kind::holding, 11), 500);         // humidity setpoint written
  EXPECT_EQ(m.value(Kind::holding, 13), 500);         // humidity setpoint read
  EXPECT_GT(m.value(Kind::input_registers, 1), 0);    // a software version
}

TEST_P(OnEachTransport, AnswersReadsOutsideTheUnitWithIllegalDataAddress) {
  constexpr Read kOutside[] = {
      {Kind::input_registers, 0, 1},
      {Kind::input_registers, 145, 1},
      {Kind::input_registers, 140, 10},
      {Kind::holding, 7, 1},
      {Kind::holding, 14, 1},
      {Kind::holding, 8, 7},
      {Kind::coils, 13, 1},
      {Kind::coils, 14, 2},
      {Kind::inputs, 0, 1},
      {Kind::inputs, 306, 1},
      {Kind::inputs, 300, 10},
  };
  Master m = master();
  for (const Read& read : kOutside) {
    EXPECT_EQ(m.read(read).error, EMBXILADD)
        << static_cast<int>(read.kind) << " " << read.address << "+" << read.count;
  }
  EXPECT_EQ(m.write_register(40, 5), EMBXILADD);
}

struct WriteCase {
  const char* what;
  Bytes request;  // PDU
  Kind kind;      // where the write lands
  int address;
  std::vector<int> stored;
};

const WriteCase kWrites[] = {
    {"coil 14 off", {0x05, 0x00, 0x0E, 0x00, 0x00}, Kind::coils, 14, {0}},
    {"register 8", {0x06, 0x00, 0x08, 0x00, 0xFA}, Kind::holding, 8, {250}},
    {"register 11", {0x06, 0x00, 0x0B, 0x01, 0xC2}, Kind::holding, 11, {450}},
    {"block 8..10",
     {0x10, 0x00, 0x08, 0x00, 0x03, 0x06, 0x00, 0xF5, 0x12, 0x34, 0x00, 0x07},
     Kind::holding,
     8,
     {245, 0x1234, 7}},
};

// The echo a unit gives: the first five bytes of the request.
Bytes echo_of(const Bytes& request) {
  return Bytes(request.begin(), request.begin() + 5);
}

TEST_P(OnEachTransport, AppliesWritesAndEchoesThem) {
  Master m = master();
  for (const WriteCase& write : kWrites) {
    EXPECT_EQ(m.exchange(write.request), echo_of(write.request)) << write.what;
    const int count = static_cast<int>(write.stored.size());
    EXPECT_EQ(m.read({write.kind, write.address, count}).values, write.stored) << write.what;
  }
}

TEST_P(OnEachTransport, EchoesAWrongValueWhileApplyingOrIgnoringTheWrite) {
  struct Case {
    const char* fault;
    const WriteCase& write;
    Bytes echo;
    std::vector<int> stored;
  };
  const Case kCases[] = {
      {"echo applied", kWrites[0], {0x05, 0x00, 0x0E, 0xFF, 0x00}, {0}},
      {"echo ignored", kWrites[0], {0x05, 0x00, 0x0E, 0xFF, 0x00}, {1}},
      {"echo applied", kWrites[1], {0x06, 0x00, 0x08, 0x00, 0xFB}, {250}},
      {"echo ignored", kWrites[1], {0x06, 0x00, 0x08, 0x00, 0xFB}, {240}},
      {"echo applied", kWrites[3], {0x10, 0x00, 0x08, 0x00, 0x04}, {245, 0x1234, 7}},
      {"echo ignored", kWrites[3], {0x10, 0x00, 0x08, 0x00, 0x04}, {240, 0, 0}},
  };
  for (const Case& c : kCases) {
    sim_ = start_sim(GetParam(), {"--fault", c.fault});
    Master m = master();
    const WriteCase& write = c.write;
    EXPECT_EQ(m.exchange(write.request), c.echo) << c.fault << ", " << write.what;
    const int count = static_cast<int>(write.stored.size());
    EXPECT_EQ(m.read({write.kind, write.address, count}).values, c.stored)
        << c.fault << ", " << write.what;
    // A write the unit refuses stays refused.
    EXPECT_EQ(m.write_register(40, 5), EMBXILADD) << c.fault;
  }
}

TEST_P(OnEachTransport, RefusesAWriteWithAnExceptionAndLeavesTheMapAlone) {
  Master m = master();
  command_ok("fault exception 4 function 6 address 8");
  EXPECT_EQ(m.write_register(8, 250), EMBXSFAIL);
  EXPECT_EQ(m.value(Kind::holding, 8), 240);
  EXPECT_EQ(m.write_register(11, 450), 0);
}

// Stands for the error of a damaged answer: a wrong CRC on a serial line, a
// header the master cannot accept on TCP.
constexpr int kDamaged = -1;

TEST_P(OnEachTransport, InjectsFaultsIntoTheAnswersTheyCover) {
  const Read ir{Kind::input_registers, 1, 65};
  const Read hr8{Kind::holding, 8, 1};
  const Read hr13{Kind::holding, 13, 1};
  const Read di{Kind::inputs, 188, 118};
  const int T = ETIMEDOUT, D = kDamaged;
  struct Step {
    Read read;
    int error;  // 0: answered normally
  };
  struct Case {
    const char* fault;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      {"exception 4", {{ir, EMBXSFAIL}, {hr8, EMBXSFAIL}}},
      {"exception 6 function 3", {{hr8, EMBXSBUSY}, {ir, 0}}},
      {"exception 2 function 3 address 13", {{hr13, EMBXILADD}, {hr8, 0}}},
      {"exception 11 address 188", {{di, EMBXGTAR}, {{Kind::inputs, 64, 60}, 0}}},
      {"drop 3", {{ir, 0}, {hr8, 0}, {ir, T}, {ir, 0}, {hr8, 0}, {hr8, T}}},
      {"drop 1 function 4", {{ir, T}, {hr8, 0}, {ir, T}}},
      {"drop 2 address 13 function 3", {{hr13, 0}, {hr8, 0}, {hr13, T}, {hr8, 0}, {hr13, 0}}},
      {"corrupt 2", {{hr8, 0}, {hr8, D}, {ir, 0}, {ir, D}}},
      {"corrupt", {{hr8, D}, {ir, D}}},
      {"corrupt 1 address 8", {{hr8, D}, {hr13, 0}, {hr8, D}}},
  };
  const int damaged = GetParam() == Transport::tcp ? EMBBADDATA : EMBBADCRC;
  Master m = master(1, 300ms);
  for (const Case& c : kCases) {
    command_ok("fault " + std::string(c.fault));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(m.read(step.read).error, step.error == kDamaged ? damaged : step.error)
          << c.fault << ", request " << i + 1;
    }
    command_ok("clear faults");
    for (const Step& step : c.steps)
      EXPECT_EQ(m.read(step.read).error, 0) << c.fault << ", after clear faults";
  }
}

TEST_P(OnEachTransport, ConsoleCommandsChangeWhatTheUnitServes) {
  struct Case {
    const char* command;
    Kind kind;
    int address;
    int value;
  };
  const Case kCases[] = {
      {"set input 188 1", Kind::inputs, 188, 1},
      {"set input 305 0", Kind::inputs, 305, 0},
      {"set ir 3 245", Kind::input_registers, 3, 245},
      {"set ir 144 65535", Kind::input_registers, 144, 65535},
      {"set hr 13 550", Kind::holding, 13, 550},
      {"set coil 14 0", Kind::coils, 14, 0},
  };
  Master m = master();
  for (const Case& c : kCases) {
    command_ok(c.command);
    EXPECT_EQ(m.value(c.kind, c.address), c.value) << c.command;
  }
  ASSERT_EQ(m.write_register(8, 255), 0);
  EXPECT_EQ(sim_->command("get hr 8"), "255");
  EXPECT_EQ(sim_->command("get ir 3"), "245");
}

INSTANTIATE_TEST_SUITE_P(Sim, OnEachTransport, ::testing::Values(Transport::tcp, Transport::pty),
                         [](const auto& param) { return transport_name(param.param); });

TEST(SimConsole, AnswersCommandsItCannotDoWithAnErrorAndChangesNothing) {
  const char* const kBad[] = {
      "set ir 3",
      "set ir 3 1 2",
      "set ir 145 1",
      "set ir 0 1",
      "set ir 3 65536",
      "set ir 3 -1",
      "set ir 3 x",
      "set coil 14 2",
      "set input 12x 1",
      "set xx 3 1",
      "get ir",
      "get hr 14",
      "bogus",
      "quit now",
      "clear",
      "fault",
      "fault drop",
      "fault drop -1",
      "fault delay 60001",
      "fault corrupt 1 2",
      "fault drop 1 function 3 function 4",
      "fault delay 5 address",
      "fault corrupt function 3 size 4",
      "fault exception 256",
      "fault exception -1",
      "fault protocol",
      "fault protocol middle",
      "fault protocol low 1 2",
      "fault count long",
      "fault unit -1",
      "fault twice function",
      "fault dribble",
      "fault dribble 60001",
      "fault close-after-answer -1",
      "fault close-after-answer 2 size 3",
      "fault exception 4 function",
      "fault exception 4 function 0",
      "fault exception 4 address 70000",
      "fault echo maybe",
      "fault jam",
      "slave 9 get ir 3",
      "slave 1 fault drop 1",
      "slave",
  };
  auto sim = start_sim(Transport::tcp);
  for (const char* line : kBad) {
    const std::string answer = sim->command(line);
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << line << " -> " << answer;
  }
  // None of them set a value or a fault.
  EXPECT_EQ(sim->command("get ir 3"), "240");
  EXPECT_EQ(sim->command("get coil 14"), "1");
  Master m(Transport::tcp, *sim, 1, 300ms);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.read({Kind::input_registers, 1, 65}).error, 0);
}

TEST(SimConsole, KeepsServingAfterTheEndOfItsInput) {
  auto sim = start_sim(Transport::tcp);
  sim->close_console();
  Master m(Transport::tcp, *sim);
  EXPECT_EQ(m.value(Kind::input_registers, 3), 240);
  EXPECT_EQ(m.write_register(8, 260), 0);
  EXPECT_EQ(m.value(Kind::holding, 8), 260);
}

TEST(SimLifecycle, StopsCleanlyOnSignalsAndOnQuit) {
  for (const int signal : {SIGTERM, SIGINT}) {
    auto sim = start_sim(Transport::tcp);
    EXPECT_EQ(sim->stop(signal), 0) << signal;
  }
  auto sim = start_sim(Transport::pty);
  EXPECT_EQ(sim->command("quit"), "ok");
  EXPECT_EQ(sim->wait_exit(), 0);
  // A stop request cuts short an answer held back for a minute.
  auto held = start_sim(Transport::tcp, {"--fault", "delay 60000"});
  EXPECT_EQ(Master(Transport::tcp, *held, 1, 100ms).read({Kind::holding, 8, 1}).error, ETIMEDOUT);
  EXPECT_EQ(held->stop(SIGTERM), 0);
}

TEST(SimTcp, DelaysTheAnswersItCovers) {
  auto sim = start_sim(Transport::tcp, {"--fault", "delay 400 function 4"});
  const Read held{Kind::input_registers, 3, 1};
  Master hasty(Transport::tcp, *sim, 1, 100ms);
  EXPECT_EQ(hasty.value(Kind::holding, 8), 240);
  EXPECT_EQ(hasty.read(held).error, ETIMEDOUT);
  const Answer late = Master(Transport::tcp, *sim, 1, 5000ms).read(held);
  EXPECT_EQ(late.error, 0);
  EXPECT_EQ(late.values, std::vector<int>{240});
}

TEST(SimTcp, ServesEachSlaveFromItsOwnMap) {
  auto sim = start_sim(Transport::tcp, {"--slave", "3", "--slave", "7"});
  ASSERT_EQ(sim->command("slave 7 set ir 3 250"), "ok");
  ASSERT_EQ(sim->command("set ir 4 510"), "ok");  // the first slave
  Master m(Transport::tcp, *sim, 7, 300ms);
  ASSERT_EQ(m.write_register(8, 222), 0);
  EXPECT_EQ(m.value(Kind::input_registers, 3), 250);
  EXPECT_EQ(m.value(Kind::input_registers, 4), 500);
  m.set_slave(3);
  EXPECT_EQ(m.value(Kind::input_registers, 3), 240);
  EXPECT_EQ(m.value(Kind::input_registers, 4), 510);
  EXPECT_EQ(m.value(Kind::holding, 8), 240);
  EXPECT_EQ(sim->command("slave 7 get hr 8"), "222");
  m.set_slave(1);
  EXPECT_EQ(m.read({Kind::input_registers, 3, 1}).error, ETIMEDOUT);
}

TEST(SimPty, LeavesRequestsForOtherSlavesUnansweredAndServesTheNextOne) {
  auto sim = start_sim(Transport::pty, {"--slave", "5"});
  Master m(Transport::pty, *sim, 5, 300ms);
  EXPECT_EQ(m.value(Kind::input_registers, 3), 240);
  m.set_slave(6);
  EXPECT_EQ(m.read({Kind::input_registers, 3, 1}).error, ETIMEDOUT);
  m.set_slave(5);
  for (const Read& read : kPollReads) EXPECT_EQ(m.read(read).error, 0) << read.address;
}

class ScenarioFile {
 public:
  explicit ScenarioFile(const std::string& content)
      // The process id keeps apart two suites run at once on one machine.
      : path_(::testing::TempDir() + "kr40_sim_scenario_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json") {
    std::ofstream(path_) << content;
  }
  ~ScenarioFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SimScenario, SetsItemsByAddress) {
  ScenarioFile file(R"({"input_registers": {"3": 231, "144": 9}, "holding_registers": {"8": 250},
                        "coils": {"14": 0}, "discrete_inputs": {"188": 1, "1": 1}})");
  auto sim = start_sim(Transport::tcp, {"--scenario", file.path()});
  Master m(Transport::tcp, *sim);
  EXPECT_EQ(m.value(Kind::input_registers, 3), 231);
  EXPECT_EQ(m.value(Kind::input_registers, 144), 9);
  EXPECT_EQ(m.value(Kind::input_registers, 4), 500);  // left at its default
  EXPECT_EQ(m.value(Kind::holding, 8), 250);
  EXPECT_EQ(m.value(Kind::coils, 14), 0);
  EXPECT_EQ(m.value(Kind::inputs, 188), 1);
  EXPECT_EQ(m.value(Kind::inputs, 1), 1);
  EXPECT_EQ(m.value(Kind::inputs, 2), 0);
}

// Runs the simulator with arguments it must refuse; returns its standard error.
std::string refused(const std::vector<std::string>& args) {
  SimProcess sim(kSim, args, true);
  const int status = sim.wait_exit();
  EXPECT_NE(status, 0);
  EXPECT_LT(status, 128) << "ended by a signal";
  EXPECT_EQ(sim.output().find("listening"), std::string::npos);
  return sim.errors();
}

TEST(SimScenario, RefusesABadFileNamingTheField) {
  struct Case {
    const char* content;
    const char* named;
  };
  const Case kCases[] = {
      {R"({"inputs": {"3": 1}})", "inputs"},
      {R"({"input_registers": {"x": 1}})", "input_registers.x"},
      {R"({"input_registers": {"145": 1}})", "input_registers.145"},
      {R"({"holding_registers": {"9": 1, "7": 1}})", "holding_registers.7"},
      {R"({"input_registers": {"3": 65536}})", "input_registers.3"},
      {R"({"input_registers": {"3": -1}})", "input_registers.3"},
      {R"({"input_registers": {"3": 2.5}})", "input_registers.3"},
      {R"({"coils": {"14": 2}})", "coils.14"},
      {R"({"discrete_inputs": {"188": true}})", "discrete_inputs.188"},
      {R"({"coils": [1]})", "coils"},
      {R"([1, 2])", "top level"},
      {R"({"coils": {"14": 1})", ": line 1, column 20: Missing ',' or '}' in object declaration"},
      {R"({"coils": {"14": 1},})", ": line 1, column 21: Missing '}' or object member name"},
      {R"({"coils": {"14": 1, "14": 0}})", ": line 1, column 21: Duplicate key: '14'"},
      {R"({"coils": {"14": 1}} x)", ": line 1, column 22: Extra non-whitespace after JSON value"},
  };
  for (const Case& c : kCases) {
    ScenarioFile file(c.content);
    const std::string errors = refused({"--listen", "tcp:127.0.0.1:0", "--scenario", file.path()});
    EXPECT_NE(errors.find(c.named), std::string::npos) << c.content << " -> " << errors;
  }
  const std::string errors =
      refused({"--listen", "tcp:127.0.0.1:0", "--scenario", "/nonexistent/scenario.json"});
  EXPECT_NE(errors.find("/nonexistent/scenario.json"), std::string::npos) << errors;
}

// Whatever finds the fault, CLI11 or the simulator's own checks, the status
// is the same and the message names the program.
TEST(SimStartup, ArgumentErrorsExitTwoNamingTheProgram) {
  const std::vector<std::vector<std::string>> kCases = {
      {"--bogus"},
      {"--listen", "tcp:127.0.0.1:0", "--slave", "0"},
      {"--listen", "tcp:127.0.0.1:0", "--slave", "x"},
      {"--listen", "tcp:127.0.0.1:0", "--baud", "9600"},
      {"--listen", "tcp:127.0.0.1:0", "--pty"},
      {"--listen", "127.0.0.1:5020"},
      {},
  };
  for (const auto& args : kCases) {
    SimProcess sim(kSim, args, true);
    EXPECT_EQ(sim.wait_exit(), 2) << sim.errors();
    EXPECT_EQ(sim.errors().rfind("kr40-sim: ", 0), 0u) << sim.errors();
  }
  SimProcess version(kSim, {"--version"}, true);
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_EQ(version.output().rfind("kr40-sim ", 0), 0u) << version.output();
}

TEST(SimStartup, RefusesBadOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* named;
  };
  const Case kCases[] = {
      {{}, "--listen"},
      {{"--listen", "127.0.0.1:5020"}, "--listen"},
      {{"--listen", "tcp:127.0.0.1:65536"}, "--listen"},
      {{"--listen", "tcp::5020"}, "--listen"},
      {{"--listen", "tcp:127.0.0.1:0", "--pty"}, "--pty"},
      {{"--pty", "--slave", "1", "--slave", "2"}, "--slave"},
      {{"--listen", "tcp:127.0.0.1:0", "--slave", "4", "--slave", "4"}, "--slave"},
      {{"--listen", "tcp:127.0.0.1:0", "--slave", "0"}, "--slave"},
      {{"--listen", "tcp:127.0.0.1:0", "--baud", "19200"}, "--baud"},
      {{"--serial", "/dev/null", "--parity", "X"}, "--parity"},
      {{"--listen", "tcp:127.0.0.1:0", "--fault", "drop"}, "--fault"},
      {{"--listen", "tcp:127.0.0.1:0", "--fault", "exception 4 function 99999"}, "--fault"},
      {{"--serial", "/nonexistent/tty"}, "/nonexistent/tty"},
  };
  for (const Case& c : kCases) {
    const std::string errors = refused(c.args);
    EXPECT_NE(errors.find(c.named), std::string::npos) << errors;
  }
}

}  // namespace
