#include "kr40/kr40.h"

#include <cstddef>
#include <stdexcept>

namespace {

// One read of the poll round: the step tag it runs under, what it reads and
// where its answer lands in the record.
struct PollStep {
  int step;
  SPModbus::tab_type table;
  int start;
  int count;
  std::size_t offset;
};

constexpr PollStep kPollSteps[] = {
    {11, SPModbus::TAB_INPUT_REGISTERS, 1, 65, offsetof(KR40_Data_t, input_registers_1_65)},
    {12, SPModbus::TAB_INPUT_REGISTERS, 136, 9, offsetof(KR40_Data_t, input_registers_136_144)},
    {13, SPModbus::TAB_REGISTERS, 8, 1, offsetof(KR40_Data_t, holding_register_8)},
    {14, SPModbus::TAB_REGISTERS, 13, 1, offsetof(KR40_Data_t, holding_register_13)},
    {15, SPModbus::TAB_BITS, 14, 1, offsetof(KR40_Data_t, coil_14)},
    {16, SPModbus::TAB_INPUT_BITS, 1, 11, offsetof(KR40_Data_t, discrete_inputs_1_11)},
    {17, SPModbus::TAB_INPUT_BITS, 16, 5, offsetof(KR40_Data_t, discrete_inputs_16_20)},
    {18, SPModbus::TAB_INPUT_BITS, 31, 6, offsetof(KR40_Data_t, discrete_inputs_31_36)},
    {19, SPModbus::TAB_INPUT_BITS, 48, 4, offsetof(KR40_Data_t, discrete_inputs_48_51)},
    {20, SPModbus::TAB_INPUT_BITS, 64, 60, offsetof(KR40_Data_t, discrete_inputs_64_123)},
    {21, SPModbus::TAB_INPUT_BITS, 188, 118, offsetof(KR40_Data_t, discrete_inputs_188_305)},
};
constexpr int kFirstPollStep = kPollSteps[0].step;
constexpr int kLastPollStep = kPollSteps[std::size(kPollSteps) - 1].step;

constexpr bool steps_fill_the_record() {
  std::size_t next = offsetof(KR40_Data_t, input_registers_1_65);
  for (std::size_t i = 0; i < std::size(kPollSteps); ++i) {
    const PollStep& s = kPollSteps[i];
    const bool words =
        s.table == SPModbus::TAB_REGISTERS || s.table == SPModbus::TAB_INPUT_REGISTERS;
    if (s.step != kFirstPollStep + static_cast<int>(i) || s.offset != next) return false;
    next += static_cast<std::size_t>(s.count) * (words ? 2 : 1);
  }
  return next == offsetof(KR40_Data_t, time_stamp);
}
static_assert(steps_fill_the_record(), "the poll steps fill bytes 4..360 in order");

}  // namespace

KR40::KR40() {
  device_type_ = "kr40";
  baud_rate_ = 9600;
  serial_option_ = 1;
}

KR40::~KR40() = default;

int KR40::InitSetting(const Json::Value& settings) {
  const unsigned id = DataId();
  for (int i = 0; i < 4; ++i) record_.data_id[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return UniDataDevice::InitSetting(settings);
}

double KR40::Get_Value(unsigned, const std::string&) const {
  const CompletedRound round = last_round();
  if (!round.ready) throw std::out_of_range("数据未就绪");
  const auto age = (boost::posix_time::second_clock::local_time() - round.time).total_seconds();
  if (age >= 61) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

int KR40::RefreshStatus() {
  VornSPDevice::RefreshStatus();
  request_step_ = kFirstPollStep;
  modbus_read_input_registers(kPollSteps[0].start, kPollSteps[0].count);
  return 1;
}

int KR40::process_payload(tab_type, unsigned) {
  const int step = request_step_;
  if (step >= kFirstPollStep && step <= kLastPollStep) {
    const PollStep& done = kPollSteps[step - kFirstPollStep];
    std::uint8_t* into = record_bytes() + done.offset;
    if (done.table == TAB_REGISTERS || done.table == TAB_INPUT_REGISTERS) {
      for (int i = 0; i < done.count; ++i) {
        into[2 * i] = static_cast<std::uint8_t>(register_results_[i] & 0xFF);
        into[2 * i + 1] = static_cast<std::uint8_t>(register_results_[i] >> 8);
      }
    } else {
      std::copy(bit_results_, bit_results_ + done.count, into);
    }
    if (step == kLastPollStep) {
      RoundDone();
      return 0;
    }
    const PollStep& next = kPollSteps[step + 1 - kFirstPollStep];
    request_step_.store(next.step, std::memory_order_release);
    switch (next.table) {
      case TAB_INPUT_REGISTERS:
        modbus_read_input_registers(next.start, next.count);
        break;
      case TAB_REGISTERS:
        modbus_read_registers(next.start, next.count);
        break;
      case TAB_BITS:
        modbus_read_bits(next.start, next.count);
        break;
      case TAB_INPUT_BITS:
        modbus_read_input_bits(next.start, next.count);
        break;
    }
    return 1;
  }
  return judge_control_answer();
}
