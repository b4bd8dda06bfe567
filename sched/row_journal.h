// RowJournal: an append-only file of finished result rows, in the order they
// finished, each tagged with its position in the output (its ordinal).
//
// A bulk run writes every row here the moment its check ends, before the row
// reaches the ordered result file. After an interruption, a kill or a crash,
// the next run reads the journal back and so never asks again for a row that
// was finished, whatever the order in which the checks ended. A row the
// ordered file already holds may also be in the journal; the reader decides
// by ordinal which copy it needs, so nothing is duplicated.
//
// Record layout (text, so that a person can read it):
//
//   "@" ordinal " " key-length " " row-length " " checksum "\n" key row "\n"
//
// The key is what identifies the row's input (its address), the row the
// bytes as they go to the result file, the checksum an FNV-1a 32 over key
// and row. A record cut short or garbled by a crash ends the journal there;
// the opener cuts it off before appending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sched {

class RowJournal {
 public:
  RowJournal() = default;
  ~RowJournal();
  RowJournal(const RowJournal&) = delete;
  RowJournal& operator=(const RowJournal&) = delete;

  // A visitor of the records read back: ordinal, key, and where the row
  // lies in the file (offset, size) for ReadRow.
  using Visitor = std::function<void(uint64_t ordinal, const std::string& key, uint64_t offset, uint32_t size)>;

  // Opens `path` for appending. With `keep`, the records already there are
  // given to `visit` first and a torn tail is cut off; without it the file
  // starts empty. False with a one-line `error` (errno text) on failure.
  bool Open(const std::string& path, bool keep, const Visitor& visit, std::string* error);
  // An unnamed journal in `dir` (gone with the process): a spill area for
  // rows that wait for an earlier one, when there is no result file.
  bool OpenAnonymous(const std::string& dir, std::string* error);

  // Queues one record; nothing is written until Write.
  void Add(uint64_t ordinal, const std::string& key, const std::string& row);
  // Writes the queued records with one write. Returns false on failure
  // (errno is set). On success every record added so far survives a kill
  // of the process.
  bool Write();
  // Pushes what was written to the disk (fdatasync) when `interval_ms` have
  // passed since the last time; 0: now.
  void SyncEvery(int interval_ms);

  // Offset and length of the row of the last record queued, within the file
  // (valid once written): for ReadRow.
  uint64_t last_row_offset() const { return last_row_offset_; }
  uint32_t last_row_size() const { return last_row_size_; }
  // Reads `size` bytes of a written row back.
  bool ReadRow(uint64_t offset, uint32_t size, std::string* row) const;

  // Closes the file and removes it (the run ended with every row in place).
  void Remove();
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;    // bytes written
  std::string pending_;  // records queued
  uint64_t last_row_offset_ = 0;
  uint32_t last_row_size_ = 0;
  int64_t last_sync_ms_ = 0;
};

// FNV-1a 32 of `text`, continuing from `seed`.
uint32_t Fnv1a(const std::string& text, uint32_t seed = 2166136261u);

}  // namespace sched
