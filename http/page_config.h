#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// The "http" section of a site configuration:
//   {"listen": "127.0.0.1:8080", "commands": false, "token_file": "page.token",
//    "token_name": "shift-a", "allowed_hosts": ["unit-7.site.example"]}
struct PageConfig {
  std::string host = "127.0.0.1";  // loopback unless the site says otherwise
  int port = 8080;                 // 0: any free port, told at start
  bool commands = false;
  bool raw_commands = false;  // register writes as they are, beside the named commands
  std::string token;          // read from token_file; empty when commands are off
  // Who the alarm log says acknowledged an alarm with the token; never the token.
  std::string token_name = "operator";
  std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";
  // Host header names taken besides the listen address; others get 421.
  std::vector<std::string> allowed_hosts;
};

// Reads and checks the section; relative paths start at `base_dir`. Throws
// ConfigError naming the field ("http.listen: ...").
PageConfig parse_page_config(const Json::Value& section, const std::string& base_dir);

// The token a token file holds: its text without the line end. Throws
// ConfigError naming `field` when the file cannot be read, can be read by
// others than its owner, or holds no usable token.
std::string read_token_file(const std::string& path, const std::string& field);
