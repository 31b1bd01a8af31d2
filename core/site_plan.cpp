#include "core/site_plan.h"

#include <arpa/inet.h>

#include <set>

#include "core/site.h"

namespace {

// What a sink is made from when its plan does not say.
std::string inputs(const SinkContext& context) {
  std::string text = context.section.toStyledString() + context.also.toStyledString();
  for (const DeviceRef& device : context.devices) {
    text += std::to_string(device.data_id) + ' ' + device.type + ' ' + device.link + ' ' +
            std::to_string(device.slave) + '\n';
  }
  return text;
}

bool numeric_address(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

bool any_address(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// Two listeners that the system would not both let bind: the same port (not
// 0, which takes any free one) on the same address, on every address, or on
// a name, which may resolve to the other's.
bool clash(const ListenAddress& a, const ListenAddress& b) {
  if (a.port == 0 || a.port != b.port) return false;
  return a.host == b.host || any_address(a.host) || any_address(b.host) ||
         !numeric_address(a.host) || !numeric_address(b.host);
}

}  // namespace

DeviceRef device_ref(const DeviceSpec& spec) {
  return DeviceRef{spec.data_id, spec.type,    spec.link.text(),
                   spec.slave,   spec.label(), spec.given_label};
}

SitePlan plan_site(const std::string& path, const std::vector<SinkKind>& kinds,
                   const SitePlan* running, const std::string& plugin_dir) {
  std::vector<std::string> sections;
  for (const SinkKind& kind : kinds) {
    sections.emplace_back(kind.section);
    sections.insert(sections.end(), kind.also.begin(), kind.also.end());
  }
  SitePlan plan;
  plan.config = load_site(path, sections, plugin_dir);
  for (const DeviceSpec& spec : plan.config.devices) plan.devices.push_back(device_ref(spec));
  if (running == nullptr) {
    plan.plugin = std::make_shared<const Plugin>(plan.config.plugin);
  } else if (plan.config.plugin != running->config.plugin) {
    throw ConfigError("plugin: " + plan.config.plugin + " is not the plug-in the site runs (" +
                      running->config.plugin + "); another plug-in takes a restart");
  } else {
    plan.plugin = running->plugin;
  }
  std::set<std::string> types;
  for (const DeviceSpec& device : plan.config.devices) types.insert(device.type);
  plan.profiles = read_device_profiles(plan.plugin->path(), types);

  const Json::Value absent;
  std::vector<ListenAddress> listening;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const SinkKind& kind = kinds[k];
    const Json::Value* section = given_member(plan.config.sections, kind.section);
    if (section == nullptr && !kind.always) continue;
    SinkContext context{section ? *section : absent, plan.config.base_dir, plan.devices};
    for (const std::string& name : kind.also) {
      if (plan.config.sections.isMember(name)) context.also[name] = plan.config.sections[name];
    }
    context.plugin = plan.plugin.get();
    context.profiles = plan.profiles;
    std::optional<SinkPlan> sink = kind.plan(context);
    if (!sink) continue;
    if (sink->made_from.empty()) sink->made_from = inputs(context);
    for (const ListenAddress& address : sink->listens) {
      for (const ListenAddress& earlier : listening) {
        if (!clash(address, earlier)) continue;
        throw ConfigError(address.field + ": port " + std::to_string(address.port) +
                          " is already " + earlier.field + "'s (" + earlier.host + ":" +
                          std::to_string(earlier.port) + "); give each its own port");
      }
      listening.push_back(address);
    }
    plan.sinks.push_back({k, std::move(*sink)});
  }
  return plan;
}

void try_devices(const SitePlan& plan) {
  Site trial(*plan.plugin, std::make_shared<VornController>(), PortNotices::left_to_caller, false);
  for (const DeviceSpec& spec : plan.config.devices) trial.add(spec);
}
