#include "common/json_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#include <json/reader.h>

namespace {

// "line 3, column 7" of a byte offset into the text.
std::string place(const std::string& text, std::size_t offset) {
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

// A text that holds a NUL would be cut short wherever it is used as a C
// string (a path, a name), so none is taken.
void refuse_nul(const Json::Value& value, const std::string& text, const std::string& source) {
  const auto refuse = [&](const Json::Value& at, const std::string& what) {
    throw JsonInputError(source + ": " +
                         place(text, static_cast<std::size_t>(at.getOffsetStart())) + ": " + what +
                         " holds a NUL character (\\u0000)");
  };
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.getString(&begin, &end) && std::memchr(begin, '\0', end - begin) != nullptr) {
      refuse(value, "a text");
    }
    return;
  }
  if (!value.isObject() && !value.isArray()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.isObject() && it.name().find('\0') != std::string::npos) refuse(*it, "a key");
    refuse_nul(*it, text, source);
  }
}

}  // namespace

Json::Value parse_json_input(const std::string& text, const std::string& source) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    // The parser throws for a document nested deeper than its stack limit.
    throw JsonInputError(source + ": nested too deeply (more than " +
                         std::to_string(builder.settings_["stackLimit"].asInt()) + " levels)");
  }
  if (!parsed) throw JsonInputError(source + ": " + first_error(errors));
  refuse_nul(root, text, source);
  return root;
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
