#include "vornhost/replay.h"

#include <memory>
#include <stdexcept>

#include <json/writer.h>

#include "vornhost/config.h"
#include "vornhost/controllers.h"
#include "vornhost/device_io.h"

namespace {

Json::Value check_value(const rule_value& check) {
  Json::Value value(Json::objectValue);
  value["kind"] = check.kind;
  value["code"] = check.code;
  value["code2"] = check.code2;
  value["category"] = check.category;
  value["name"] = check.name;
  value["active"] = check.active;
  value["seq"] = check.seq;
  return value;
}

}  // namespace

void replay_history(const Plugin& plugin, const ReplayRequest& request, const std::string& history,
                    std::ostream& out) {
  const DeviceTypeInfo* type = find_device_type(request.type);
  if (type == nullptr)
    throw std::runtime_error("\"" + request.type + "\" is not a type this host knows");
  if (history.size() % type->record_size != 0) {
    throw std::runtime_error(std::to_string(history.size()) + " bytes are not whole records of " +
                             std::to_string(type->record_size) + " bytes");
  }
  const auto controller = std::make_shared<ReplayController>();
  Json::Value config;
  config["data_id"] = request.data_id;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  const auto* records = reinterpret_cast<const unsigned char*>(history.data());
  for (std::size_t at = 0; at < history.size(); at += type->record_size) {
    // A device of its own for each record: a device rebuilds its snapshot
    // only for a round of another second than the last, and replayed rounds
    // come many a second.
    std::unique_ptr<VornSPDevice> device = plugin.create(request.type);
    if (!device) throw std::runtime_error("the plug-in makes no \"" + request.type + "\" devices");
    device->Init(controller, 1, config);
    device->InitSetting(request.settings);
    device->LoadFromCache(records + at, static_cast<int>(type->record_size));
    Json::Value line(Json::objectValue);
    line["checks"] = Json::Value(Json::arrayValue);
    for (const rule_value& check : controller->take_checks())
      line["checks"].append(check_value(check));
    line["snapshot"] = snapshot_value(snapshot_text(*device));
    out << Json::writeString(writer, line) << '\n';
    controller->Forget(*device);
  }
}
