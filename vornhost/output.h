#pragma once

#include <string>
#include <string_view>

// Standard output carries the program's results only (a snapshot document, a
// command's result line, replayed records), so that they can be piped. The
// plug-in and the host framework print their diagnostic lines on standard
// output as well; those are moved to standard error, or to a file, and the
// results go out on a descriptor of their own that keeps what standard output
// was at start.

// Call once, before the plug-in is loaded. `plugin_log` empty: the plug-in's
// lines go to standard error; otherwise they are appended to that file.
// Throws std::runtime_error saying why the file cannot be opened.
void route_plugin_output(const std::string& plugin_log);

// From now on std::cerr writes each thread's lines whole, one write a line.
void write_errors_in_whole_lines();

// Writes to the results' descriptor (standard output when nothing was
// routed); false, with errno set, when not all of it went out.
bool write_result(std::string_view text);

// A file written beside its final path and renamed over it once complete, so
// that a failure on the way leaves whatever file was there as it was.
class ReplacingFile {
 public:
  // Creates the temporary file in the final path's directory. Throws
  // std::runtime_error with the reason.
  explicit ReplacingFile(std::string path);
  // Removes the temporary file unless it was committed.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // False, with errno set, when not all of it went out.
  bool write(std::string_view text);
  // Flushes the file to disk and renames it to the final path. Throws
  // std::runtime_error with the reason.
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};
