#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

// A device's history file: whole records, appended. Each record goes out in
// one write, a write cut short is undone, and a torn record that a crash left
// at the end is cut off when the file is opened, so the file always holds
// whole records.
class HistoryWriter {
 public:
  // Creates the file and its directory when missing. Throws
  // std::runtime_error when it cannot be opened.
  HistoryWriter(std::string path, std::size_t record_size);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // False, told on standard error, when the record is not whole or the file
  // takes it only in part.
  bool append(const unsigned char* record, std::size_t length);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::size_t record_size_;
  int fd_ = -1;
  off_t size_ = 0;
};
