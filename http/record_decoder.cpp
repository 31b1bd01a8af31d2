#include "http/record_decoder.h"

#include <memory>

#include "core/controllers.h"
#include "core/device_io.h"
#include "core/plugin.h"
#include "core/replay.h"

RecordDecoder plugin_decoder(const Plugin& plugin) {
  return [&plugin](const DeviceRef& ref, const unsigned char* record, std::size_t length) {
    const auto controller = std::make_shared<ReplayController>();
    const std::unique_ptr<VornSPDevice> device = device_of_record(
        plugin, ref.type, ref.data_id, Json::Value(Json::objectValue), controller, record, length);
    if (!device) return Json::Value();
    Json::Value snapshot = snapshot_value(snapshot_text(*device));
    controller->Forget(*device);
    return snapshot;
  };
}
