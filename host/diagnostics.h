#pragma once

#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

// Writes one diagnostic line to standard output in a single write, so that
// lines printed by the link's thread and a caller's thread at the same time
// never run into each other.
inline void print_line(std::string_view text) {
  char line[128];
  if (text.size() >= sizeof line) {
    std::cout << std::string(text) + '\n' << std::flush;
    return;
  }
  std::memcpy(line, text.data(), text.size());
  line[text.size()] = '\n';
  std::cout.write(line, static_cast<std::streamsize>(text.size() + 1)).flush();
}

// A fixed text followed by a number; built on the stack, as these lines come
// with every round and every request.
inline void print_line(std::string_view text, long long number) {
  char line[128];
  if (text.size() + 24 > sizeof line) {
    std::cout << std::string(text) + std::to_string(number) + '\n' << std::flush;
    return;
  }
  std::memcpy(line, text.data(), text.size());
  char* end = std::to_chars(line + text.size(), line + sizeof line - 1, number).ptr;
  *end++ = '\n';
  std::cout.write(line, end - line).flush();
}
