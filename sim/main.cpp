// kr40-sim: a simulated KR40 air-conditioner on Modbus, for trying the driver
// and its host without a unit, and for injecting faults in tests.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/console.h"
#include "sim/faults.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/words.h"

namespace {

constexpr int kBadUsage = 2;

int refuse(const std::string& reason) {
  std::cerr << "kr40-sim: " << reason << std::endl;
  return kBadUsage;
}

struct TcpAddress {
  std::string host;
  std::string port;
};

// "tcp:HOST:PORT"; HOST may be an IPv6 address in brackets.
std::optional<TcpAddress> parse_listen(const std::string& text) {
  constexpr std::string_view kScheme = "tcp:";
  if (text.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const std::size_t colon = text.rfind(':');
  std::string host = text.substr(kScheme.size(), colon - kScheme.size());
  const std::string port = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || colon < kScheme.size() || !parse_number(port, 0, 65535)) return std::nullopt;
  return TcpAddress{host, port};
}

}  // namespace

int main(int argc, char** argv) {
  // A console or standard error reader that goes away gives EPIPE to that
  // write, not the end of the unit.
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"kr40-sim: a simulated KR40 air-conditioner, a Modbus slave serving the unit's map"};
  std::string listen;
  SerialSettings serial;
  std::string parity = "N";
  bool pty = false;
  std::vector<int> slaves{1};
  std::string scenario;
  std::vector<std::string> fault_descriptions;

  auto* listen_option = app.add_option("--listen", listen,
                                       "serve Modbus TCP on tcp:HOST:PORT (PORT 0: any free port)");
  auto* serial_option =
      app.add_option("--serial", serial.device, "serve Modbus RTU on this serial device");
  auto* pty_option =
      app.add_flag("--pty", pty, "serve Modbus RTU on a new pseudo-terminal (its path is printed)");
  listen_option->excludes(serial_option)->excludes(pty_option);
  serial_option->excludes(pty_option);
  app.add_option("--baud", serial.baud, "serial line speed")
      ->check(CLI::PositiveNumber)
      ->needs(serial_option)
      ->capture_default_str();
  app.add_option("--parity", parity, "serial parity N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}))
      ->needs(serial_option)
      ->capture_default_str();
  app.add_option("--data-bits", serial.data_bits, "serial data bits")
      ->check(CLI::Range(5, 8))
      ->needs(serial_option)
      ->capture_default_str();
  app.add_option("--stop-bits", serial.stop_bits, "serial stop bits")
      ->check(CLI::Range(1, 2))
      ->needs(serial_option)
      ->capture_default_str();
  app.add_option("--slave", slaves,
                 "slave address to answer as; on TCP it may be given more than once, one unit "
                 "per address")
      ->check(CLI::Range(1, 247))
      ->capture_default_str();
  app.add_option("--scenario", scenario,
                 "JSON file setting items by address, e.g. "
                 "{\"input_registers\": {\"3\": 231}, \"coils\": {\"14\": 0}}");
  app.add_option("--fault", fault_descriptions, "inject a fault from the start (may be repeated)");
  long wire_baud = 0;
  app.add_option("--wire-baud", wire_baud,
                 "hold each answer until its exchange would have ended on an RTU line of this "
                 "speed: both frames in 11-bit characters, each followed by 3.5 characters of "
                 "silence")
      ->check(CLI::Range(1L, 10000000L));
  app.footer(std::string(kConsoleHelp) + "\n" + std::string(kFaultHelp) +
             "\nOn start one line \"listening tcp:HOST:PORT\" or \"listening rtu:DEVICE\" is "
             "printed on standard output; messages go to standard error. SIGINT and SIGTERM stop "
             "the simulator.");
  app.set_version_flag("--version", "kr40-sim " VORN_VERSION);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "kr40-sim: " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; every argument error is a bad usage.
    return app.exit(e) == 0 ? 0 : kBadUsage;
  }

  const int transports = !listen.empty() + !serial.device.empty() + pty;
  if (transports != 1) return refuse("say where to serve: --listen, --serial or --pty");
  const auto tcp_address = listen.empty() ? std::nullopt : parse_listen(listen);
  if (!listen.empty() && !tcp_address)
    return refuse("--listen '" + listen + "': expected tcp:HOST:PORT");
  if (std::set<int>(slaves.begin(), slaves.end()).size() != slaves.size())
    return refuse("--slave: each address once");
  if (!tcp_address && slaves.size() != 1)
    return refuse("--slave: a serial line answers as one slave");
  serial.parity = parity[0];

  SimState state;
  UnitMap unit = UnitMap::with_defaults();
  if (!scenario.empty()) {
    if (auto error = load_scenario(scenario, unit)) return refuse(*error);
  }
  for (int id : slaves) state.slaves.push_back({id, unit.clone()});
  for (const auto& description : fault_descriptions) {
    if (auto error = set_fault(state.faults, split_words(description)))
      return refuse("--fault '" + description + "': " + *error);
  }

  // SIGINT and SIGTERM are read from a descriptor that the server's loop waits
  // on, not caught by a handler, whose delivery a runtime may hold back while
  // the loop waits (the thread sanitizer's does).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) return refuse("cannot watch for stop signals");

  try {
    const std::unique_ptr<Server> server =
        tcp_address ? Server::listen_tcp(tcp_address->host, tcp_address->port)
        : pty       ? Server::open_pty(slaves.front())
                    : Server::open_serial(serial, slaves.front());
    server->model_wire(wire_baud);
    std::cout << "listening " << server->where() << std::endl;
    server->run(state, stop_fd);
  } catch (const std::exception& error) {
    std::cerr << "kr40-sim: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
