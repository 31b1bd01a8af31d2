#include "http/record_decoder.h"

#include <memory>

#include "vornhost/controllers.h"
#include "vornhost/device_io.h"
#include "vornhost/plugin.h"

RecordDecoder plugin_decoder(const Plugin& plugin) {
  return [&plugin](const DeviceRef& ref, const unsigned char* record, std::size_t length) {
    const auto controller = std::make_shared<ReplayController>();
    std::unique_ptr<VornSPDevice> device = plugin.create(ref.type);
    if (!device) return Json::Value();
    Json::Value config(Json::objectValue);
    config["data_id"] = ref.data_id;
    device->Init(controller, 1, config);
    device->InitSetting(Json::Value(Json::objectValue));
    if (!device->LoadFromCache(record, static_cast<int>(length))) return Json::Value();
    Json::Value snapshot = snapshot_value(snapshot_text(*device));
    controller->Forget(*device);
    return snapshot;
  };
}
