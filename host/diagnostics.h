#pragma once

#include <iostream>
#include <string>

// Writes one diagnostic line to standard output in a single write, so that
// lines printed by the link's thread and a caller's thread at the same time
// never run into each other.
inline void print_line(const std::string& text) {
  std::cout << text + '\n' << std::flush;
}
