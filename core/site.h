#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/plugin.h"
#include "host/bus_link.h"
#include "host/controller.h"
#include "host/link.h"
#include "host/modbus.h"
#include "host/modbus_transport.h"

// One device the host runs: made by the plug-in, on its bus, initialised. On
// destruction it is detached from its bus and forgotten by the controller
// before the device itself goes.
class HostedDevice {
 public:
  HostedDevice(std::unique_ptr<VornSPDevice> device, SPModbus& modbus, std::shared_ptr<BusLink> bus,
               std::shared_ptr<VornController> controller);
  ~HostedDevice();
  HostedDevice(const HostedDevice&) = delete;
  HostedDevice& operator=(const HostedDevice&) = delete;

  VornSPDevice& device() { return *device_; }
  SPModbus& modbus() { return modbus_; }
  // The bus of its line, whose worker carries its exchanges.
  BusLink& bus() const { return *bus_; }

 private:
  std::unique_ptr<VornSPDevice> device_;
  SPModbus& modbus_;
  std::shared_ptr<BusLink> bus_;
  std::shared_ptr<VornController> controller_;
};

// The devices of a site and their buses: the devices on one line share its
// bus. Nothing is opened here; a bus opens its port with its first request.
class Site {
 public:
  // notices: who tells of ports that cannot be opened or were lost; a one-shot
  // command, which sends no next request, words the failures itself.
  // tell_settings: whether each device's settings report is told as it is
  // made (not for a trial of a configuration, made only to be checked).
  Site(const Plugin& plugin, std::shared_ptr<VornController> controller,
       PortNotices notices = PortNotices::on_stderr, bool tell_settings = true);
  // Devices go before their buses.
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Makes, links and initialises the device. Throws ConfigError.
  HostedDevice& add(const DeviceSpec& spec);
  // The device goes (detached from its bus), and its bus with it when no
  // other device is on that line.
  void remove(const HostedDevice& device);
  std::vector<std::unique_ptr<HostedDevice>>& devices() { return devices_; }

 private:
  struct Bus {
    std::shared_ptr<BusLink> link;
    int baud;
    std::string first;  // the entry that opened it, for messages
  };
  std::shared_ptr<BusLink> bus_for(const DeviceSpec& spec, int device_baud);

  const Plugin& plugin_;
  std::shared_ptr<VornController> controller_;
  PortNotices notices_;
  bool tell_settings_;
  std::map<std::string, Bus> buses_;  // by line
  std::vector<std::unique_ptr<HostedDevice>> devices_;
};
