// Pieces the fuzz targets share: a loopback peer that hands a connection
// scripted bytes, a temporary folder, and the setup every fuzzer runs once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace fuzz {

// A TCP listener on 127.0.0.1 with one serving thread. For every input the
// target arms the bytes to send, makes its client connect, lets the client
// read, then calls Finish: the peer accepts the connection, sends the bytes,
// ends its side of the stream (so a reader sees the end after the bytes) and
// on Finish resets the connection. The reset leaves no TIME_WAIT socket
// behind, so millions of inputs do not run out of local ports.
class LoopbackPeer {
 public:
  LoopbackPeer() = default;
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Listens on an ephemeral port and starts the thread; false on failure.
  bool Start();
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string spec() const;

  // The bytes the next accepted connection receives.
  void Arm(const uint8_t* data, size_t size);
  // Waits until the connection the client made has been sent all its bytes
  // and the end of the stream, so that what the client reads does not
  // depend on how the bytes happened to be split in time. Only for inputs
  // that fit the loopback buffers (kWaitLimit bytes), which are sent
  // without the client reading; for longer ones it returns at once.
  static constexpr size_t kWaitLimit = 64 * 1024;
  void WaitSent();
  // After the client is done with its connection. `client_connected` tells
  // whether a connection was made: then its serving is waited for (it
  // always comes, the connection sits in the listen queue) and the
  // connection is reset. Without one the armed bytes are dropped.
  void Finish(bool client_connected);

 private:
  void Run();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::string armed_;
  bool has_armed_ = false;
  int conn_fd_ = -1;      // the connection being served, -1 when none
  bool sent_ = false;     // the armed bytes went out (or the send failed)
  uint64_t served_ = 0;   // connections accepted so far
  uint64_t finished_ = 0; // connections finished so far
};

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on
// destruction. path() is empty when it could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes `size` bytes to `path`, replacing it; false on failure.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Reads selector bytes off the front of an input; 0 once it is used up.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  const uint8_t* rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Once per fuzzer process: the settings store goes to a temporary folder
// (ORBLIB_CONFIG_DIR), removed at exit, so no run reads or writes the
// settings of the person running it.
void PrepareProcess();

}  // namespace fuzz
