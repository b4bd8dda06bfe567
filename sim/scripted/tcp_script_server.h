// Scripted TCP server on loopback for tests.
//
// A TcpScriptServer listens on 127.0.0.1 (an ephemeral port) and runs a
// Script for every connection it accepts, each on a thread of its own. A
// Script is a list of steps: what to expect from the client, what to send,
// when to close or to go silent. A failed expectation is recorded (see
// failures()) and ends that connection.
//
//   sim::TcpScriptServer server;
//   server.AddScript(sim::Script().Send("220 hi\r\n").ExpectLine("QUIT").Close());
//   ASSERT_TRUE(server.Start());
//   ... connect to server.spec() ...
//   server.Stop();
//   EXPECT_THAT(server.failures(), testing::IsEmpty());
//
// Every read waits at most ScriptConn::read_timeout_ms (5 s by default) and
// every wait ends when the server stops, so a broken client can't hang a test.
// Custom behaviour goes into Then(step): a step gets the connection and may
// read, send and keep notes in `vars` for later steps (the Socks5 steps of
// socks5_script.h do so).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class TcpScriptServer;

// One accepted connection, as seen by the steps of its script.
class ScriptConn {
 public:
  ScriptConn(int fd, TcpScriptServer* server, int index);
  ~ScriptConn();
  ScriptConn(const ScriptConn&) = delete;
  ScriptConn& operator=(const ScriptConn&) = delete;

  // Reads exactly `n` bytes. False on close, error, time-out or stop.
  bool ReadExact(size_t n, std::string* out);
  // Reads one line up to LF; `out` gets it without the CR LF (or LF).
  bool ReadLine(std::string* out);
  // Reads whatever arrives next (at least one byte).
  bool ReadSome(std::string* out);
  bool Send(const std::string& bytes);
  // Closes the connection now (further reads and sends fail).
  void Close();
  // Waits until the client closes, or the server stops, or `timeout_ms`
  // passes (-1: no limit but the stop). True when the client closed.
  bool WaitPeerClose(int timeout_ms = -1);
  // Waits until `fd` (another descriptor of the step's own) or the client
  // connection is readable, up to timeout_ms (-1: until stop). Returns a
  // bit set: 1 the connection, 2 `fd`; 0 on time-out or stop.
  int WaitReadable(int fd, int timeout_ms);
  // Records a failed expectation; the script ends after this step.
  void Fail(const std::string& why);
  bool failed() const { return failed_; }
  bool stopping() const;
  // Hands out the bytes already read but not yet consumed by a step.
  std::string TakePending();
  int fd() const { return fd_; }
  int index() const { return index_; }  // 0 for the first connection accepted

  std::string received;                      // every byte read so far
  std::map<std::string, std::string> vars;   // notes the steps pass on
  int read_timeout_ms = 5000;

 private:
  bool WaitIn(int timeout_ms);  // connection readable, before the time-out and stop
  int fd_;
  TcpScriptServer* server_;
  int index_;
  bool failed_ = false;
  std::string pending_;  // read but not yet handed out
};

// A step returns false to end the script (the connection is then closed).
using Step = std::function<bool(ScriptConn&)>;

class Script {
 public:
  Script& Expect(std::string bytes);     // exactly these bytes come next
  Script& ExpectLine(std::string line);  // the next line is this (compared without CR LF)
  Script& ReadLine();                    // the next line, whatever it says
  Script& Read(size_t n);                // the next n bytes, whatever they are
  Script& Send(std::string bytes);
  Script& Close();                       // close the connection now
  Script& Silent();                      // send nothing more; hold the connection
                                         // until the client closes or the server stops
  Script& Then(Step step);
  std::vector<Step> steps;
};

class TcpScriptServer {
 public:
  TcpScriptServer();
  ~TcpScriptServer();  // Stop()
  TcpScriptServer(const TcpScriptServer&) = delete;
  TcpScriptServer& operator=(const TcpScriptServer&) = delete;

  // Scripts for the connections in the order they arrive; connections past
  // the last script run the last one again. Add before Start().
  void AddScript(Script script);
  // Listens on `address` (a loopback address) and an ephemeral port.
  bool Start(const char* address = "127.0.0.1");
  // Ends every connection (reads and waits return at once), joins every
  // thread, closes the listener. Safe to call twice.
  void Stop();

  uint16_t port() const { return port_; }
  std::string spec() const;  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }

  // Waits until `n` connections were accepted (or finished their script).
  bool WaitForConnections(int n, int timeout_ms = 5000);
  bool WaitForFinished(int n, int timeout_ms = 5000);
  int connections() const;
  int finished() const;
  // Bytes connection i received; filled when its script has finished (see
  // WaitForFinished), empty before.
  std::string received(int i) const;
  // Notes of connection i (after it finished).
  std::map<std::string, std::string> vars(int i) const;
  // One text per failed expectation; empty when every expectation held.
  std::vector<std::string> failures() const;

  // Descriptor that becomes readable when the server stops (for steps that
  // poll descriptors of their own).
  int stop_fd() const { return stop_fd_; }
  bool stopping() const { return stopping_.load(); }

 private:
  friend class ScriptConn;
  void AcceptLoop();
  void RunConnection(int fd, int index);
  void AddFailure(const std::string& why);

  std::string address_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd
  std::atomic<bool> stopping_{false};
  std::vector<Script> scripts_;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
  int finished_ = 0;
  std::vector<std::string> received_;
  std::vector<std::map<std::string, std::string>> vars_;
  std::vector<std::string> failures_;
};

}  // namespace sim
