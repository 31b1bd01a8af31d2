#include "http/page_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/config.h"
#include "core/section_reader.h"

namespace {

const char* const kKeys[] = {"listen",     "commands", "raw_commands", "token_file",
                             "token_name", "chart_js", "allowed_hosts"};
constexpr std::size_t kMaxAllowedHosts = 16;
constexpr std::size_t kMaxHostName = 253;
// The name the alarm log records for what the token does: a word, no spaces.
constexpr std::size_t kMaxTokenName = 32;

// Short tokens can be guessed by anyone who reaches the port.
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 512;

std::string field(const std::string& key) {
  return "http." + key;
}

std::string text_member(const Json::Value& section, const char* key) {
  const Json::Value& value = section[key];
  if (value.isNull()) return {};
  if (!value.isString() || value.asString().empty())
    throw ConfigError(field(key) + ": must be a non-empty text");
  return value.asString();
}

std::string resolve(const std::string& base_dir, const std::string& path) {
  const std::filesystem::path p(path);
  return p.is_absolute() || base_dir.empty() ? path
                                             : (std::filesystem::path(base_dir) / p).string();
}

// "HOST:PORT" or "[V6ADDRESS]:PORT".
void parse_listen(const std::string& text, PageConfig& config) {
  const auto wrong = [&](const std::string& why) {
    return ConfigError(field("listen") + ": \"" + text + "\" " + why +
                       " (HOST:PORT, for example 127.0.0.1:8080)");
  };
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw wrong("has no host");
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') throw wrong("has an unclosed [");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw wrong("needs an IPv6 address in brackets");
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535)
    throw wrong("needs a port from 0 to 65535");
  config.host = host;
  config.port = std::stoi(port);
}

}  // namespace

std::string read_token_file(const std::string& path, const std::string& name) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw ConfigError(name + ": cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw ConfigError(name + ": " + path + " is not a regular file");
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw ConfigError(name + ": " + path +
                      " can be read by other users; let only its owner read it (chmod 600)");
  if (info.st_size > static_cast<off_t>(kMaxTokenLength + 2))
    throw ConfigError(name + ": " + path + " is longer than a token");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(name + ": cannot read " + path + ": " + std::strerror(errno));
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // The token travels in a header: printable ASCII, no space.
  const bool printable =
      std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (!printable)
    throw ConfigError(name + ": " + path + " must hold one line of printable characters, no space");
  if (token.size() < kMinTokenLength)
    throw ConfigError(name + ": the token in " + path + " is shorter than " +
                      std::to_string(kMinTokenLength) + " characters");
  return token;
}

PageConfig parse_page_config(const Json::Value& section, const std::string& base_dir) {
  PageConfig config;
  if (!section.isObject()) throw ConfigError("http: must be an object");
  for (const std::string& key : section.getMemberNames()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      throw ConfigError(field(key) + ": not a setting this host knows");
  }
  const std::string listen = text_member(section, "listen");
  if (!listen.empty()) parse_listen(listen, config);
  const Json::Value& commands = section["commands"];
  if (!commands.isNull()) {
    if (!commands.isBool()) throw ConfigError(field("commands") + ": must be true or false");
    config.commands = commands.asBool();
  }
  const Json::Value& raw = section["raw_commands"];
  if (!raw.isNull()) {
    if (!raw.isBool()) throw ConfigError(field("raw_commands") + ": must be true or false");
    if (raw.asBool() && !config.commands) {
      throw ConfigError(field("raw_commands") + ": needs http.commands true");
    }
    config.raw_commands = raw.asBool();
  }
  const std::string token_file = text_member(section, "token_file");
  if (config.commands) {
    if (token_file.empty())
      throw ConfigError(field("token_file") + ": missing; commands need a token");
    config.token = read_token_file(resolve(base_dir, token_file), field("token_file"));
  }
  const std::string token_name = text_member(section, "token_name");
  if (!token_name.empty()) {
    const bool word =
        token_name.size() <= kMaxTokenName &&
        std::all_of(token_name.begin(), token_name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    if (!word) {
      throw ConfigError(field("token_name") + ": must be 1 to " + std::to_string(kMaxTokenName) +
                        " letters, digits, '-', '_' or '.'");
    }
    config.token_name = token_name;
  }
  const std::string chart_js = text_member(section, "chart_js");
  if (!chart_js.empty()) config.chart_js = resolve(base_dir, chart_js);
  config.allowed_hosts =
      SectionReader(section, "http").words("allowed_hosts", kMaxAllowedHosts, kMaxHostName);
  return config;
}
