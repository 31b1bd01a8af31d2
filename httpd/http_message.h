#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// A request as a handler sees it: whole, its body read, nothing of the
// transport left in it.
struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  HttpFields query;  // decoded, in the order given
  HttpFields headers;
  std::string body;
  std::string client;                // the client's address, "127.0.0.1"
  std::vector<std::string> matches;  // the route's captures; [0] is the whole path

  // The first header of that name (compared without case); empty when none.
  std::string header(std::string_view name) const;
  bool has_param(std::string_view name) const;
  std::string param(std::string_view name) const;  // the first of that name; empty when none
};

// An answer as a handler gives it.
struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HttpFields headers;
  // Instead of `body`, a body made piece by piece as the client takes it, so
  // that a long answer is never whole in memory: each call puts the next
  // piece into `piece` and returns true, or returns false after the last. It
  // runs on the server's polling thread while the connection can take more,
  // never on a worker, so it must not wait for anything; an exception cuts
  // the answer short. The answer goes out chunked, without a length.
  std::function<bool(std::string& piece)> body_pieces;
  // Held back this long before it goes out, without holding a thread: the
  // answer to a client that keeps failing.
  std::chrono::milliseconds delay{0};

  HttpResponse& set_header(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

// A plain UTF-8 text answer.
HttpResponse text_response(int status, std::string text);

// Whether a Content-Type names JSON: "application/json", optionally with
// "; charset=utf-8", compared without case; nothing else.
bool is_json_content_type(std::string_view type);

// Equality of two header names or tokens without case (ASCII).
bool same_word(std::string_view a, std::string_view b);
