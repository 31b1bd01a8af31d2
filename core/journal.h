#pragma once

#include <string>

// Messages go to standard error. When the service manager connected standard
// error to the journal, each line starts with its priority, as the journal
// reads it: "<3>" an error, "<4>" a warning, "<6>" information.
enum class Priority { error = 3, warning = 4, info = 6 };

// JOURNAL_STREAM's "DEVICE:INODE" names the file `fd` is open on.
bool names_stream(const char* journal_stream, int fd);

// The line's prefix for standard error: "<N>" when it is the journal, else "".
std::string priority_prefix(Priority priority);

// A line already carrying its priority.
bool has_priority_prefix(const std::string& line);

// One line on standard error, with its priority, in one write, so that lines
// of several threads never run into each other.
void log_line(Priority priority, const std::string& line);
