#include "common/json_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>

#include <json/reader.h>

namespace {

// "line 3, column 7" of a byte offset into the text.
std::string place(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's first error as "line L, column C: reason"; it lists its errors
// as "* Line L, Column C\n  reason\n".
std::string first_error(const std::string& errors) {
  static const std::regex kError(R"(\* Line (\d+), Column (\d+)\n +([^\n]*))");
  std::smatch found;
  if (!std::regex_search(errors, found, kError)) return errors;
  std::string reason = found[3];
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  return "line " + found[1].str() + ", column " + found[2].str() + ": " + reason;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0: no overlong
// forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// What the parser would let through or choke on, found by one pass over the
// bytes: a NUL (the parser ends the text there and ignores what follows),
// bytes that are not UTF-8, comments (taken in places even in strict mode)
// and nesting beyond the limit (which the parser meets by recursion).
std::optional<std::string> scan(std::string_view text, const JsonLimits& limits) {
  const auto at = [&](std::size_t i, const std::string& what) {
    return place(text, i) + ": " + what;
  };
  int depth = 0;
  bool in_text = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\0') return at(i, "a NUL byte, which JSON text never holds");
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(c));
        return at(i, std::string("not UTF-8 (byte ") + byte + ")");
      }
      i += length;
      continue;
    }
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '/') {
      return at(i, "a comment, which JSON does not have");
    } else if (c == '[' || c == '{') {
      if (++depth > limits.max_depth) {
        return at(i,
                  "nested too deeply (more than " + std::to_string(limits.max_depth) + " levels)");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
    ++i;
  }
  return std::nullopt;
}

// A text that holds a NUL would be cut short wherever it is used as a C
// string (a path, a name), so none is taken; an escape may also spell a lone
// surrogate, which is no UTF-8.
std::optional<std::string> check_texts(const Json::Value& value, std::string_view text) {
  const auto check = [&](std::string_view decoded, const Json::Value& at,
                         const char* what) -> std::optional<std::string> {
    const char* wrong = nullptr;
    if (decoded.find('\0') != std::string_view::npos) {
      wrong = " holds a NUL character (\\u0000)";
    } else if (!is_utf8(decoded)) {
      wrong = " is not UTF-8 (a lone surrogate escape)";
    } else {
      return std::nullopt;
    }
    // Placed only when wrong: placing counts the lines from the start.
    return place(text, static_cast<std::size_t>(at.getOffsetStart())) + ": " + what + wrong;
  };
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end)) return std::nullopt;
    return check(std::string_view(begin, static_cast<std::size_t>(end - begin)), value, "a text");
  }
  if (!value.isObject() && !value.isArray()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.isObject()) {
      if (auto wrong = check(it.name(), *it, "a key")) return wrong;
    }
    if (auto wrong = check_texts(*it, text)) return wrong;
  }
  return std::nullopt;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text, i);
    if (length == 0) {
      shown += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
  }
  return shown;
}

StrictJson read_strict_json(std::string_view text, const JsonLimits& limits) {
  StrictJson read;
  if (text.size() > limits.max_bytes) {
    read.error = "longer than " + std::to_string(limits.max_bytes) + " bytes";
    return read;
  }
  if (auto wrong = scan(text, limits)) {
    read.error = *wrong;
    return read;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // The scan keeps within max_depth; the parser's own limit only backs it.
  builder["stackLimit"] = limits.max_depth + 1;
  Json::Value root;
  std::string errors;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      read.error = first_error(errors);
      return read;
    }
  } catch (const std::exception& e) {
    read.error = std::string("cannot be read: ") + e.what();
    return read;
  }
  if (auto wrong = check_texts(root, text)) {
    read.error = *wrong;
    return read;
  }
  read.value = std::move(root);
  return read;
}

Json::Value parse_json_input(const std::string& text, const std::string& source) {
  StrictJson read = read_strict_json(text);
  if (!read.error.empty()) throw JsonInputError(source + ": " + read.error);
  return std::move(read.value);
}

Json::Value read_json_input(const std::string& path, const std::string& what) {
  const std::string source = what + ": " + path;
  const auto failed = [&](const char* doing) {
    return JsonInputError(what + ": cannot " + doing + " " + path + ": " + std::strerror(errno));
  };
  // Opened without waiting for a writer, should the path be a FIFO; read
  // blocking after that.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw failed("read");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throw failed("read");
  std::string text;
  text.resize(kMaxJsonInput + 1);
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd, &text[have], text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw failed("read");
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kMaxJsonInput) {
    throw JsonInputError(source + ": larger than " + std::to_string(kMaxJsonInput >> 20) +
                         " MiB; not read");
  }
  text.resize(have);
  return parse_json_input(text, source);
}
