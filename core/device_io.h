#pragma once

#include <string>

#include <json/value.h>

#include "host/device.h"

// What the host asks a device through its generic entry.
constexpr int kSnapshotCode = 801;
constexpr int kSnapshotAddressCode = 803;
constexpr int kResultQueryCode = 0;  // any code the device does not take as a command

// The device's snapshot document as text ("" when it gives none).
std::string snapshot_text(VDeviceInterface& device);
// The device's live document, by its address: nothing rendered or read back.
// Null when the device hands out none. The device rebuilds it only for a newer
// round, so it holds still until the device completes its next one.
const Json::Value* snapshot_document(VDeviceInterface& device);
// The text as a JSON value; a device that gives none gives null. Throws
// std::runtime_error when the text is not JSON.
Json::Value snapshot_value(const std::string& text);
// The result of the device's last command (-1 pending, 1 success, 3 failure).
int control_result(VDeviceInterface& device);
