/*
 * Asks a device for data through its generic DeviceIoControl entry and checks the result code and
 * length before using a snapshot answer. The text path runs from snapshot_text to snapshot_value,
 * which parses a copy; snapshot_document skips both and borrows the device's own object.
 */
#include "core/device_io.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <json/reader.h>

std::string snapshot_text(VDeviceInterface& device) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    int length = 0;
    const int result = device.DeviceIoControl(kSnapshotCode, nullptr, 0, buffer.data(),
                                              static_cast<int>(buffer.size()), length);
    if (result == 0 && length >= 0 && static_cast<std::size_t>(length) <= buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    // The document outgrew the buffer; the device said how long it is.
    if (result != -1 || length <= static_cast<int>(buffer.size())) return {};
    // Asks again with exactly the reported length, so 100000 bytes replace the first 65536. The
    // loop goes round once more if the document has grown again meanwhile.
    buffer.resize(static_cast<std::size_t>(length));
  }
}

const Json::Value* snapshot_document(VDeviceInterface& device) {
  const Json::Value* document = nullptr;
  int length = 0;
  if (device.DeviceIoControl(kSnapshotAddressCode, nullptr, 0, &document, sizeof document,
                             length) != 0 ||
      length != static_cast<int>(sizeof document)) {
    return nullptr;
  }
  return document;
}

Json::Value snapshot_value(const std::string& text) {
  if (text.empty()) return Json::Value();
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) {
    throw std::runtime_error("the device's snapshot is not JSON: " + errors);
  }
  return value;
}

int control_result(VDeviceInterface& device) {
  // Set before the call so that a device that writes no answer reads as pending; the call's own
  // return value is not consulted.
  int result = -1;
  int length = 0;
  device.DeviceIoControl(kResultQueryCode, nullptr, 0, &result, sizeof result, length);
  return result;
}
