/*
 * Writes messages to standard error, each with a priority mark when that stream is the journal.
 */
#include "core/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>

// The variable can be inherited by a process whose standard error has since been redirected, so
// the device and inode of `fd` itself must match it.
bool names_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return journal_stream == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::string priority_prefix(Priority priority) {
  // Standard error stays where it was for the whole run.
  static const bool journal = names_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : "";
}

bool has_priority_prefix(const std::string& line) {
  // The cast matters: isdigit is undefined for a negative char, which a byte of UTF-8 text can be.
  return line.size() >= 3 && line[0] == '<' && std::isdigit(static_cast<unsigned char>(line[1])) &&
         line[2] == '>';
}

void log_line(Priority priority, const std::string& line) {
  const std::string text = priority_prefix(priority) + line + '\n';
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}
