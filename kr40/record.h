#pragma once

#include <cstddef>
#include <cstdint>

// One complete reading of the unit. Its memory image is published, stored as
// history and read back from caches, so the layout is a storage format: packed,
// byte arrays only, multi-byte values little-endian whatever the host.
#pragma pack(push, 1)
struct KR40_Data_t {
  std::uint8_t data_id[4];                 // the device's data id
  std::uint8_t input_registers_1_65[130];  // register N at 4 + 2(N-1)
  std::uint8_t input_registers_136_144[18];
  std::uint8_t holding_register_8[2];   // return-air temperature setpoint
  std::uint8_t holding_register_13[2];  // return-air humidity setpoint
  std::uint8_t coil_14;                 // unit on/off
  std::uint8_t discrete_inputs_1_11[11];
  std::uint8_t discrete_inputs_16_20[5];
  std::uint8_t discrete_inputs_31_36[6];
  std::uint8_t discrete_inputs_48_51[4];
  std::uint8_t discrete_inputs_64_123[60];
  std::uint8_t discrete_inputs_188_305[118];
  std::uint8_t time_stamp[7];  // get_ttime of the completed round
};
#pragma pack(pop)

static_assert(sizeof(KR40_Data_t) == 368, "the record is a storage format");
static_assert(offsetof(KR40_Data_t, input_registers_1_65) == 4, "");
static_assert(offsetof(KR40_Data_t, input_registers_136_144) == 134, "");
static_assert(offsetof(KR40_Data_t, holding_register_8) == 152, "");
static_assert(offsetof(KR40_Data_t, holding_register_13) == 154, "");
static_assert(offsetof(KR40_Data_t, coil_14) == 156, "");
static_assert(offsetof(KR40_Data_t, discrete_inputs_1_11) == 157, "");
static_assert(offsetof(KR40_Data_t, discrete_inputs_16_20) == 168, "");
static_assert(offsetof(KR40_Data_t, discrete_inputs_31_36) == 173, "");
static_assert(offsetof(KR40_Data_t, discrete_inputs_48_51) == 179, "");
static_assert(offsetof(KR40_Data_t, discrete_inputs_64_123) == 183, "");
static_assert(offsetof(KR40_Data_t, discrete_inputs_188_305) == 243, "");
static_assert(offsetof(KR40_Data_t, time_stamp) == 361, "");

namespace kr40 {

constexpr int kDataId = 5156;

inline const std::uint8_t* bytes(const KR40_Data_t& record) {
  return reinterpret_cast<const std::uint8_t*>(&record);
}
inline std::uint8_t* bytes(KR40_Data_t& record) {
  return reinterpret_cast<std::uint8_t*>(&record);
}

// The little-endian 16-bit word at `offset`.
inline std::uint16_t word_at(const KR40_Data_t& record, std::size_t offset) {
  const std::uint8_t* b = bytes(record) + offset;
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace kr40
