// One connection to the RabbitMQ broker (librabbitmq), with one channel on
// which this process either publishes batches or consumes them.
//
// The queue is durable and every message persistent, and publishing is
// transactional (tx.commit returns once the broker holds the messages), so
// batches survive a restart of the broker. A consumer acknowledges each
// message itself; the broker hands at most `prefetch` unacknowledged ones
// at a time and gives those of a connection that went away to another
// consumer.
//
// Not thread-safe: one thread uses a link. After any failure the link is
// closed; Connect opens it again (a new generation: acknowledgements of
// messages from an older one are void, the broker delivers those again).
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ambrelle::queue {

class AmqpLink {
 public:
  // `url`: amqp://USER:PASS@HOST:PORT/VHOST. `queue`: the queue's name.
  // `heartbeat_seconds`: 0 for a link that may sit idle between calls (a
  // publisher: librabbitmq answers heartbeats only inside its calls, so the
  // broker would drop an idle one); a consumer waits inside Next and keeps
  // them.
  AmqpLink(std::string url, std::string queue, int heartbeat_seconds);
  ~AmqpLink();
  AmqpLink(const AmqpLink&) = delete;
  AmqpLink& operator=(const AmqpLink&) = delete;

  // Connects, logs in, opens the channel and declares the queue. False
  // with a one-line `error` (no password in it).
  bool Connect(std::string* error);
  bool connected() const { return conn_ != nullptr; }
  uint64_t generation() const { return generation_; }
  void Close();

  // Publishes `bodies` as persistent messages in one transaction.
  bool Publish(const std::vector<std::string>& bodies, std::string* error);

  // Starts consuming with manual acknowledgement, at most `prefetch`
  // messages unacknowledged.
  bool Consume(int prefetch, std::string* error);
  enum class Got { kMessage, kNothing, kBroken };
  // Waits up to `wait` for the next message.
  Got Next(std::chrono::milliseconds wait, std::string* body, uint64_t* tag);
  bool Ack(uint64_t tag);

 private:
  bool Check(amqp_rpc_reply_t reply, const char* what, std::string* error);

  std::string url_;
  std::string queue_;
  int heartbeat_seconds_;
  amqp_connection_state_t conn_ = nullptr;
  bool in_tx_ = false;
  uint64_t generation_ = 0;
};

}  // namespace ambrelle::queue
