/*
 * Turns a device's JSON snapshot into value messages of two shapes: one keyed by the snapshot's
 * own names, the other by the ids of a device profile. take_round_values() reads the snapshot once
 * into slots that run parallel to the profile's lists of values and alarms, and the functions
 * taking a RoundValues work from those slots alone. In them, NaN, not_shown or a missing text
 * means that the snapshot did not show the item. profiled_values_json() keeps its message from
 * call to call and relies on refresh_profiled_values() to leave nothing of the previous round in
 * it. The caches and the JSON writer are kept per thread, so they need no lock.
 */
#include "core/round_values.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <sstream>
#include <string_view>

#include <json/writer.h>

namespace {

constexpr std::string_view kPowerState = "开关机";
constexpr std::string_view kAlerts = "AlertArray";

constexpr std::string_view kInvalidState = "invalid";

// The snapshot's single-precision number at its register's precision: 23.1,
// not 23.100000381469727; a whole number when there are no decimals.
Json::Value rounded(double value, int decimals) {
  if (decimals == 0) return Json::Value(static_cast<Json::Int64>(std::llround(value)));
  // With one decimal, 23.100000381469727 becomes 231.00000381469727, rounds to 231 and is divided
  // back to 23.1.
  const double scale = std::pow(10.0, decimals);
  return Json::Value(std::round(value * scale) / scale);
}

}  // namespace

// Writes the number with seven significant digits and reads it back, so 23.100000381469727 goes
// through "23.1" and returns as the double nearest to that. Sign, digits, point and exponent fit
// well within the buffer.
double single_precision(double value) {
  char text[32];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::general, 7);
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

// Works on its own copy, taken by value, and changes top-level members only: numbers inside nested
// objects or arrays stay as they are.
Json::Value at_register_precision(Json::Value snapshot) {
  for (Json::Value& member : snapshot) {
    if (member.isDouble()) member = single_precision(member.asDouble());
  }
  return snapshot;
}

Json::Value round_values(const DeviceRef& device, const RoundTime& time,
                         const Json::Value& snapshot) {
  Json::Value message(Json::objectValue);
  message["time"] = time.text;
  message["data_id"] = device.data_id;
  Json::Value& values = message["values"] = Json::Value(Json::objectValue);
  if (!snapshot.isObject()) return message;
  // The alarm inputs as a copy of the document's own member, which costs no
  // look-up by key; then the document's numbers and power state beside them
  // (an alarm input of the same name would stay as it is).
  const Json::Value& alerts = snapshot["AlertArray"];
  if (alerts.isObject()) {
    values = alerts;
    for (auto it = values.begin(); it != values.end(); ++it) {
      // Makes every alarm input a plain boolean: a number other than 0 becomes true, 0 and null
      // become false. The null test further down relies on no input being left null.
      if (!it->isBool()) *it = it->asBool();
    }
  }
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    const bool number = it->isNumeric();
    if (!number && !it->isString()) continue;
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    // The power state is the one text let through; other strings of the snapshot are left out of
    // the values.
    if (!number && std::string_view(key, static_cast<std::size_t>(end - key)) != kPowerState) {
      continue;
    }
    // demand() adds a null member when the key is new, so a null slot means that no alarm input
    // has taken the name.
    Json::Value& slot = *values.demand(key, end);
    if (!slot.isNull()) continue;  // an alarm input of the same name stays
    slot = number ? Json::Value(single_precision(it->asDouble())) : *it;
  }
  return message;
}

std::string power_state(const Json::Value& snapshot) {
  if (!snapshot.isObject()) return "";
  const Json::Value* state =
      snapshot.find(kPowerState.data(), kPowerState.data() + kPowerState.size());
  return state != nullptr && state->isString() ? state->asString() : "";
}

bool power_is_on(const std::string& state) {
  return state == "开机";
}

// The round built here is a temporary that is gone on return, so its pointer to `profile` is not
// kept. A caller that keeps a RoundValues must give it a profile that is really shared.
Json::Value profiled_values(const DeviceProfile& profile, const DeviceRef& device,
                            const RoundTime& time, const Json::Value& snapshot) {
  // The profile outlives the call: a pointer that owns nothing.
  return profiled_values(device, take_round_values(std::shared_ptr<const DeviceProfile>(
                                                       std::shared_ptr<void>(), &profile),
                                                   time, snapshot));
}

Json::Value profiled_values(const DeviceRef& device, const RoundValues& round) {
  Json::Value message(Json::objectValue);
  refresh_profiled_values(message, device, round);
  return message;
}

// `message` may be empty or hold an earlier round of the same profile. Each value of the profile
// is either overwritten or removed and the alarms are rebuilt, so nothing stale remains. Members
// from another profile would not be cleared, which is why a message must stay with one profile.
void refresh_profiled_values(Json::Value& message, const DeviceRef& device,
                             const RoundValues& round) {
  message["data_id"] = device.data_id;
  message["time"] = iso8601_local_cached(round.time.seconds);
  message["ts"] = static_cast<Json::Int64>(round.time.seconds);
  Json::Value& values = message["values"];
  if (!values.isObject()) values = Json::Value(Json::objectValue);
  Json::Value& alarms = message["alarms"];
  if (alarms.isArray()) {
    alarms.clear();
  } else {
    alarms = Json::Value(Json::arrayValue);
  }
  const DeviceProfile& profile = *round.profile;
  for (std::size_t slot = 0; slot < profile.values.size(); ++slot) {
    const ProfileValue& value = profile.values[slot];
    // A member already in place is found by key and overwritten: no new key.
    if (value.is_number()) {
      if (!std::isnan(round.numbers[slot])) {
        values[value.id] = rounded(round.numbers[slot], value.decimals);
        continue;
      }
    } else if (const std::string* text = round.text(slot)) {
      const std::string* state = value.state_id(*text);
      // A text that the profile has no state for is still reported, as "invalid", so that it
      // differs from a value not shown at all.
      values[value.id] = state ? *state : std::string(kInvalidState);
      continue;
    }
    // Reached when the number is NaN or the text is absent: the member kept from the last round
    // has to go.
    values.removeMember(value.id);
  }
  for (std::size_t slot = 0; slot < profile.alarms.size(); ++slot) {
    // Only active inputs are listed, in the profile's order; an inactive input and one not shown
    // look alike here.
    if (round.alarms[slot] == RoundValues::Input::active) alarms.append(profile.alarms[slot].id);
  }
}

std::string profiled_values_json(const DeviceRef& device, const RoundValues& round) {
  // One message per profile and thread, its members kept from round to round;
  // the profile is held so that its address names it alone.
  struct Kept {
    std::shared_ptr<const DeviceProfile> profile;
    Json::Value message{Json::objectValue};
  };
  thread_local std::vector<Kept> kept;
  Kept* mine = nullptr;
  for (Kept& each : kept) {
    // Profiles are told apart by address, not content. Devices that share a profile share the
    // message too, which works because data_id and the values are set anew on each call. Entries
    // are not dropped before the thread ends, so loading profiles again and again makes the list
    // grow.
    if (each.profile == round.profile) mine = &each;
  }
  if (mine == nullptr) mine = &kept.emplace_back(Kept{round.profile});
  refresh_profiled_values(mine->message, device, round);
  return compact_json(mine->message);
}

// The pointer leads into `texts` and holds only until that list is changed or destroyed.
const std::string* RoundValues::text(std::size_t slot) const {
  for (const auto& [at, shown] : texts) {
    if (at == slot) return &shown;
  }
  return nullptr;
}

RoundValues take_round_values(std::shared_ptr<const DeviceProfile> profile, const RoundTime& time,
                              const Json::Value& snapshot) {
  RoundValues round;
  round.time = time;
  // This reference is taken before `profile` is moved away; it stays good because round.profile
  // then owns the same object.
  const DeviceProfile& named = *profile;
  round.numbers.assign(named.values.size(), std::numeric_limits<double>::quiet_NaN());
  round.alarms.assign(named.alarms.size(), RoundValues::Input::not_shown);
  round.profile = std::move(profile);
  if (!snapshot.isObject()) return round;
  for (std::size_t slot = 0; slot < named.values.size(); ++slot) {
    const ProfileValue& value = named.values[slot];
    const Json::Value* shown = snapshot.find(value.key.data(), value.key.data() + value.key.size());
    if (shown == nullptr) continue;
    if (value.is_number()) {
      // A value of the wrong type counts as not shown: a string where the profile expects a number
      // leaves the slot NaN.
      if (shown->isNumeric()) round.numbers[slot] = shown->asDouble();
    } else if (shown->isString()) {
      round.texts.emplace_back(slot, shown->asString());
    }
  }
  const Json::Value* alerts = snapshot.find(kAlerts.data(), kAlerts.data() + kAlerts.size());
  if (alerts != nullptr && alerts->isObject()) {
    for (std::size_t slot = 0; slot < named.alarms.size(); ++slot) {
      const std::string& key = named.alarms[slot].key;
      const Json::Value* active = alerts->find(key.data(), key.data() + key.size());
      if (active != nullptr) {
        // An input that is present but false becomes inactive, which round_values() writes out as
        // false, while one not shown is omitted.
        round.alarms[slot] =
            active->asBool() ? RoundValues::Input::active : RoundValues::Input::inactive;
      }
    }
  }
  return round;
}

// Builds the message from the slots alone, so it holds only what the profile names, whereas the
// overload taking a snapshot passes on every number found there.
Json::Value round_values(const DeviceRef& device, const RoundValues& round) {
  Json::Value message(Json::objectValue);
  message["time"] = round.time.text;
  message["data_id"] = device.data_id;
  Json::Value& values = message["values"] = Json::Value(Json::objectValue);
  const DeviceProfile& profile = *round.profile;
  // The alarm inputs first: a value of the same name leaves one as it is.
  for (std::size_t slot = 0; slot < profile.alarms.size(); ++slot) {
    if (round.alarms[slot] == RoundValues::Input::not_shown) continue;
    values[profile.alarms[slot].key] = round.alarms[slot] == RoundValues::Input::active;
  }
  const auto put = [&values](const std::string& key, Json::Value shown) {
    Json::Value& place = *values.demand(key.data(), key.data() + key.size());
    if (place.isNull()) place = std::move(shown);
  };
  for (std::size_t slot = 0; slot < profile.values.size(); ++slot) {
    // Slots of text values are NaN as well, so this loop passes over them and the next one handles
    // the texts.
    if (!std::isnan(round.numbers[slot]))
      put(profile.values[slot].key, single_precision(round.numbers[slot]));
  }
  for (const auto& [slot, text] : round.texts) {
    if (profile.values[slot].key == kPowerState) put(profile.values[slot].key, text);
  }
  return message;
}

std::string power_state(const RoundValues& round) {
  const std::vector<ProfileValue>& values = round.profile->values;
  for (const auto& [slot, text] : round.texts) {
    if (values[slot].key == kPowerState) return text;
  }
  return "";
}

std::string iso8601_local(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string iso(text, length);
  // strftime writes the offset as +0100; ISO 8601's extended form is +01:00.
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

// The result refers to this thread's own string, which the next call with another second
// overwrites; copy it to keep it longer.
const std::string& iso8601_local_cached(std::time_t seconds) {
  // Every device of a round shares its second: the zone is read once for it.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (seconds != last) {
    text = iso8601_local(seconds);
    last = seconds;
  }
  return text;
}

std::string compact_json(const Json::Value& value) {
  // One writer per thread, made once: making it reads a dozen settings.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // Fifteen digits write 23.1 as 23.1; with seventeen it would come out as 23.100000000000001.
    builder["precision"] = 15;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  // And one stream, emptied for each message: making one costs a locale.
  thread_local std::ostringstream out;
  // str() empties the text but leaves the stream's error flags, which clear() resets; without
  // that, one failed write would silence all later messages of the thread.
  out.str(std::string());
  out.clear();
  writer->write(value, &out);
  return out.str();
}
