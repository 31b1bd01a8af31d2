#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_host.h"
#include "bench/figures.h"

namespace {

// A command, then the unit's answer judged: what one switch-on costs the device.
void BM_ControlSwitchOn(benchmark::State& state) {
  BenchRig rig(1);
  BenchKR40& device = rig.device;
  const figures::HeapMeter meter;
  for (auto _ : state) {
    int reply = 0;
    int length = 0;
    device.DeviceIoControl(100, nullptr, 0, &reply, sizeof reply, length);
    device.register_results_[0] = 1;  // the coil's echo: on
    benchmark::DoNotOptimize(device.process_payload(SPModbus::TAB_BITS, 1));
  }
  meter.report(state);
}
BENCHMARK(BM_ControlSwitchOn);

// The text form: a setpoint named by its signal code in a JSON request.
void BM_ControlSetpointBySignal(benchmark::State& state) {
  BenchRig rig(1);
  BenchKR40& device = rig.device;
  const std::string request = R"({"signal_id":"150800310010","SetValue":24})";
  const figures::HeapMeter meter;
  for (auto _ : state) {
    int reply = 0;
    int length = 0;
    device.DeviceIoControl(310, request.data(), static_cast<int>(request.size()), &reply,
                           sizeof reply, length);
    device.register_results_[0] = 240;  // the register's echo
    benchmark::DoNotOptimize(device.process_payload(SPModbus::TAB_REGISTERS, 1));
  }
  meter.report(state);
}
BENCHMARK(BM_ControlSetpointBySignal);

}  // namespace
