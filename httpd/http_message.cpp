/*
 * Looks up and edits the fields of requests and answers, and judges content types. The header and
 * parameter getters share find_field(), which takes the first match and compares header names
 * without case but query names exactly. A getter returns an empty string both for a missing field
 * and for an empty one; for query parameters has_param() tells the two apart.
 */
#include "httpd/http_message.h"

#include <algorithm>
#include <cctype>

namespace {

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The pointer leads into `fields` and holds only until that vector changes.
const std::string* find_field(const HttpFields& fields, std::string_view name, bool any_case) {
  for (const auto& [key, value] : fields) {
    if (any_case ? same_word(key, name) : key == name) return &value;
  }
  return nullptr;
}

}  // namespace

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower() is undefined for a negative char, which a byte above 127
           // may be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HttpRequest::header(std::string_view name) const {
  const std::string* value = find_field(headers, name, true);
  return value ? *value : std::string();
}

bool HttpRequest::has_param(std::string_view name) const {
  return find_field(query, name, false) != nullptr;
}

std::string HttpRequest::param(std::string_view name) const {
  const std::string* value = find_field(query, name, false);
  return value ? *value : std::string();
}

HttpResponse& HttpResponse::set_header(std::string name, std::string value) {
  // A name already present keeps its place and spelling and only its value changes, so setting it
  // twice does not add it twice.
  for (auto& [key, old] : headers) {
    if (same_word(key, name)) {
      old = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string HttpResponse::header(std::string_view name) const {
  const std::string* value = find_field(headers, name, true);
  return value ? *value : std::string();
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::move(text);
  return res;
}

bool is_json_content_type(std::string_view type) {
  const auto semicolon = type.find(';');
  if (!same_word(trimmed(type.substr(0, semicolon)), "application/json")) return false;
  if (semicolon == std::string_view::npos) return true;
  // Everything after the first semicolon counts as one parameter: "charset=utf-8; x=1" yields the
  // value "utf-8; x=1" and is refused.
  const std::string_view parameter = trimmed(type.substr(semicolon + 1));
  const auto equals = parameter.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view value = trimmed(parameter.substr(equals + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return same_word(trimmed(parameter.substr(0, equals)), "charset") && same_word(value, "utf-8");
}
