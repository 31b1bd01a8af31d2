#include "core/site.h"

#include <algorithm>
#include <exception>

#include "core/settings_report.h"
#include "host/bus_link.h"
#include "host/modbus_transport.h"

HostedDevice::HostedDevice(std::unique_ptr<VornSPDevice> device, SPModbus& modbus,
                           std::shared_ptr<BusLink> bus, std::shared_ptr<VornController> controller)
    : device_(std::move(device)),
      modbus_(modbus),
      bus_(std::move(bus)),
      controller_(std::move(controller)) {}

HostedDevice::~HostedDevice() {
  modbus_.Detach();
  controller_->Forget(*device_);
}

namespace {

// A spec made by hand, not read, has only its link.
std::string line_key(const DeviceSpec& spec) {
  return spec.line.empty() ? spec.link.text() : spec.line;
}

}  // namespace

Site::Site(const Plugin& plugin, std::shared_ptr<VornController> controller, PortNotices notices,
           bool tell_settings)
    : plugin_(plugin),
      controller_(std::move(controller)),
      notices_(notices),
      tell_settings_(tell_settings) {}

Site::~Site() {
  devices_.clear();
  buses_.clear();
}

std::shared_ptr<BusLink> Site::bus_for(const DeviceSpec& spec, int device_baud) {
  const std::string line = line_key(spec);
  const int baud = spec.serial.baud.value_or(device_baud);
  if (const auto it = buses_.find(line); it != buses_.end()) {
    if (spec.link.kind == LinkSpec::Kind::rtu && it->second.baud != baud) {
      throw ConfigError(spec.field("serial.baud") + ": the device asks for " +
                        std::to_string(baud) + " baud, and " + spec.link.text() +
                        " already runs at " + std::to_string(it->second.baud) + " for " +
                        it->second.first);
    }
    return it->second.link;
  }
  std::unique_ptr<BusTransport> transport;
  try {
    if (spec.link.kind == LinkSpec::Kind::rtu) {
      SerialLine serial{spec.link.device, baud, spec.serial.parity, spec.serial.data_bits,
                        spec.serial.stop_bits};
      transport = make_rtu_transport(serial, spec.timeout, notices_);
    } else {
      transport = make_tcp_transport(spec.link.host, spec.link.port, spec.timeout, notices_);
    }
  } catch (const std::invalid_argument& e) {
    throw ConfigError(spec.field("link") + ": " + e.what());
  }
  auto link = std::make_shared<BusLink>(std::move(transport));
  buses_.emplace(line, Bus{link, baud, spec.name});
  return link;
}

HostedDevice& Site::add(const DeviceSpec& spec) {
  std::unique_ptr<VornSPDevice> device = plugin_.create(spec.type);
  if (!device) {
    throw ConfigError(spec.field("type") + ": the plug-in makes no \"" + spec.type + "\" devices");
  }
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  if (modbus == nullptr) {
    throw ConfigError(spec.field("type") + ": a \"" + spec.type +
                      "\" device does not speak Modbus");
  }
  std::shared_ptr<BusLink> bus = bus_for(spec, modbus->BaudRate());
  modbus->SetLink(bus);
  auto hosted =
      std::make_unique<HostedDevice>(std::move(device), *modbus, std::move(bus), controller_);
  modbus->SetAddressOffset(spec.address_offset);
  Json::Value config;
  config["data_id"] = spec.data_id;
  modbus->Init(controller_, static_cast<unsigned>(spec.slave), config);
  try {
    modbus->InitSetting(spec.settings);
  } catch (const std::exception& e) {
    throw ConfigError(spec.field("settings") + ": the device refused them: " + e.what());
  }
  if (tell_settings_) print_settings_report(spec.label(), spec.settings);
  devices_.push_back(std::move(hosted));
  return *devices_.back();
}

void Site::remove(const HostedDevice& device) {
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto& held) { return held.get() == &device; });
  if (it == devices_.end()) return;
  // The devices on one line share its bus: the bus goes with the last of them.
  const BusLink* bus = &(*it)->bus();
  devices_.erase(it);
  const bool used = std::any_of(devices_.begin(), devices_.end(),
                                [&](const auto& held) { return &held->bus() == bus; });
  if (used) return;
  const auto line = std::find_if(buses_.begin(), buses_.end(),
                                 [&](const auto& entry) { return entry.second.link.get() == bus; });
  if (line != buses_.end()) buses_.erase(line);
}
