/*
 * Keeps finished rows in a file as checksummed text records and hands single rows back by offset
 * and size. Open or OpenAnonymous comes first; then Add queues records in memory, Write appends
 * the queue to the file, and ReadRow fetches a row that Write has put there. size_ ties these
 * together: it is the length of the whole records on disk, the base for the offsets Add reports,
 * and the point a failed Write cuts back to. The class takes no lock, so calls from several
 * threads need one outside.
 */
#include "sched/row_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sched {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReadAll(int fd, std::string* out) {
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk.data(), static_cast<size_t>(n));
  }
}

// Parses the decimal number at `*pos` up to `end_char`; moves past it.
bool ParseNumber(const std::string& text, size_t* pos, char end_char, uint64_t* out) {
  uint64_t v = 0;
  size_t start = *pos;
  // At most 20 digits, the length of the largest uint64_t; a longer run then fails on end_char,
  // since a digit stands there.
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9' && *pos - start < 20) {
    v = v * 10 + static_cast<uint64_t>(text[*pos] - '0');
    ++*pos;
  }
  if (*pos == start || *pos >= text.size() || text[*pos] != end_char) return false;
  ++*pos;
  *out = v;
  return true;
}

}  // namespace

uint32_t Fnv1a(const std::string& text, uint32_t seed) {
  uint32_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

RowJournal::~RowJournal() {
  if (fd_ >= 0) close(fd_);
}

bool RowJournal::Open(const std::string& path, bool keep, const Visitor& visit, std::string* error) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0644);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  size_ = 0;
  if (keep) {
    std::string all;
    if (!ReadAll(fd_, &all)) {
      *error = std::strerror(errno);
      return false;
    }
    size_t pos = 0;
    std::string key, row;  // row: only for the checksum
    while (pos < all.size() && all[pos] == '@') {
      size_t p = pos + 1;
      uint64_t ordinal, key_len, row_len, sum;
      if (!ParseNumber(all, &p, ' ', &ordinal) || !ParseNumber(all, &p, ' ', &key_len) ||
          !ParseNumber(all, &p, ' ', &row_len) || !ParseNumber(all, &p, '\n', &sum))
        break;
      // Each length is held against the file size first, so that a garbled huge number cannot wrap
      // the sum and pass the last test.
      if (key_len > all.size() || row_len > all.size() || p + key_len + row_len + 1 > all.size()) break;
      key.assign(all, p, key_len);
      row.assign(all, p + key_len, row_len);
      if (all[p + key_len + row_len] != '\n' || Fnv1a(row, Fnv1a(key)) != sum) break;
      // The text was read from offset 0, so a position in it is also the file offset ReadRow
      // expects.
      visit(ordinal, key, p + key_len, static_cast<uint32_t>(row_len));
      pos = p + key_len + row_len + 1;
    }
    // A torn or garbled tail: cut it off, so that appended records follow
    // the last good one.
    if (pos != all.size() && ftruncate(fd_, static_cast<off_t>(pos)) != 0) {
      *error = std::strerror(errno);
      return false;
    }
    size_ = pos;
  }
  // Reading left the position at the old end; without this seek a write after a cut tail would
  // leave a gap of zero bytes, and the next Open would stop there.
  if (lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0) {
    *error = std::strerror(errno);
    return false;
  }
  last_sync_ms_ = NowMs();
  return true;
}

bool RowJournal::OpenAnonymous(const std::string& dir, std::string* error) {
  fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Filesystems without O_TMPFILE: a named file, unlinked at once.
    std::string pattern = dir + "/ambrelle-rows-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      *error = std::strerror(errno);
      return false;
    }
    unlink(name.data());
  }
  // An empty path marks the unnamed file: SyncEvery skips it and Remove has nothing to unlink.
  path_.clear();
  size_ = 0;
  return true;
}

void RowJournal::Add(uint64_t ordinal, const std::string& key, const std::string& row) {
  char head[96];
  int n = std::snprintf(head, sizeof(head), "@%llu %zu %zu %u\n", static_cast<unsigned long long>(ordinal),
                        key.size(), row.size(), Fnv1a(row, Fnv1a(key)));
  pending_.append(head, static_cast<size_t>(n));
  pending_ += key;
  // Taken after header and key, so it points at the row itself. With size_ 100, an empty queue, a
  // 19-byte header and a 5-byte key, the row starts at 124.
  last_row_offset_ = size_ + pending_.size();
  last_row_size_ = static_cast<uint32_t>(row.size());
  pending_ += row;
  pending_ += '\n';
}

bool RowJournal::Write() {
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Keep the file a run of whole records: cut what this batch wrote.
      int saved = errno != 0 ? errno : EIO;
      // pending_ is kept on failure, so the next Write sends the same records from size_ again and
      // the offsets Add gave out still hold.
      if (ftruncate(fd_, static_cast<off_t>(size_)) == 0) lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += pending_.size();
  pending_.clear();
  return true;
}

void RowJournal::SyncEvery(int interval_ms) {
  if (fd_ < 0 || path_.empty()) return;
  int64_t now = NowMs();
  if (interval_ms > 0 && now - last_sync_ms_ < interval_ms) return;
  fdatasync(fd_);
  last_sync_ms_ = now;
}

bool RowJournal::ReadRow(uint64_t offset, uint32_t size, std::string* row) const {
  row->resize(size);
  size_t done = 0;
  while (done < size) {
    // pread leaves the file position alone, so the next Write still appends at the end.
    ssize_t n = pread(fd_, row->data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RowJournal::Remove() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace sched
