#include "queue/amqp_link.h"

#include <amqp_tcp_socket.h>

#include <vector>

#include "queue/credentials.h"

namespace ambrelle::queue {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kConnectSeconds = 5;

std::string ReplyText(amqp_rpc_reply_t reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "ok";
    case AMQP_RESPONSE_NONE: return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
        return "broker closed the connection: " +
               std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
        return "broker closed the channel: " + std::string(static_cast<char*>(m->reply_text.bytes), m->reply_text.len);
      }
      return "broker error";
  }
  return "unknown";
}

}  // namespace

AmqpLink::AmqpLink(std::string url, std::string queue, int heartbeat_seconds)
    : url_(std::move(url)), queue_(std::move(queue)), heartbeat_seconds_(heartbeat_seconds) {}

AmqpLink::~AmqpLink() { Close(); }

void AmqpLink::Close() {
  if (conn_ == nullptr) return;
  // Polite close with a short bound; a dead broker must not hold us up.
  struct timeval tv {1, 0};
  amqp_set_rpc_timeout(conn_, &tv);
  amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
  in_tx_ = false;
}

bool AmqpLink::Check(amqp_rpc_reply_t reply, const char* what, std::string* error) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
  if (error != nullptr) *error = std::string(what) + ": " + ReplyText(reply);
  Close();
  return false;
}

bool AmqpLink::Connect(std::string* error) {
  Close();
  std::vector<char> text(url_.begin(), url_.end());
  text.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) {
    *error = "not a broker address: " + RedactUrl(url_);
    return false;
  }
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  struct timeval tv {kConnectSeconds, 0};
  int rc = socket == nullptr ? AMQP_STATUS_NO_MEMORY : amqp_socket_open_noblock(socket, info.host, info.port, &tv);
  if (rc != AMQP_STATUS_OK) {
    *error = "cannot connect to the broker " + RedactUrl(url_) + ": " + amqp_error_string2(rc);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    return false;
  }
  amqp_set_rpc_timeout(conn_, &tv);
  if (!Check(amqp_login(conn_, info.vhost, 0, 131072, heartbeat_seconds_, AMQP_SASL_METHOD_PLAIN, info.user,
                        info.password),
             "broker login", error))
    return false;
  amqp_channel_open(conn_, kChannel);
  if (!Check(amqp_get_rpc_reply(conn_), "broker channel", error)) return false;
  amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(queue_.c_str()), 0, /*durable=*/1, 0, 0, amqp_empty_table);
  if (!Check(amqp_get_rpc_reply(conn_), "declaring the broker queue", error)) return false;
  ++generation_;
  return true;
}

bool AmqpLink::Publish(const std::vector<std::string>& bodies, std::string* error) {
  if (conn_ == nullptr && !Connect(error)) return false;
  if (!in_tx_) {
    amqp_tx_select(conn_, kChannel);
    if (!Check(amqp_get_rpc_reply(conn_), "broker transaction", error)) return false;
    in_tx_ = true;
  }
  amqp_basic_properties_t props;
  props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  props.content_type = amqp_cstring_bytes("application/json");
  for (const std::string& body : bodies) {
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    int rc = amqp_basic_publish(conn_, kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue_.c_str()), 0, 0, &props,
                                bytes);
    if (rc != AMQP_STATUS_OK) {
      *error = std::string("publishing to the broker: ") + amqp_error_string2(rc);
      Close();
      return false;
    }
  }
  amqp_tx_commit(conn_, kChannel);
  return Check(amqp_get_rpc_reply(conn_), "broker commit", error);
}

bool AmqpLink::Consume(int prefetch, std::string* error) {
  if (conn_ == nullptr && !Connect(error)) return false;
  amqp_basic_qos(conn_, kChannel, 0, static_cast<uint16_t>(prefetch), 0);
  if (!Check(amqp_get_rpc_reply(conn_), "broker prefetch", error)) return false;
  amqp_basic_consume(conn_, kChannel, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, /*no_ack=*/0, 0,
                     amqp_empty_table);
  return Check(amqp_get_rpc_reply(conn_), "consuming from the broker", error);
}

AmqpLink::Got AmqpLink::Next(std::chrono::milliseconds wait, std::string* body, uint64_t* tag) {
  if (conn_ == nullptr) return Got::kBroken;
  amqp_maybe_release_buffers(conn_);
  struct timeval tv {static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  amqp_envelope_t envelope;
  amqp_rpc_reply_t reply = amqp_consume_message(conn_, &envelope, &tv, 0);
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT)
    return Got::kNothing;
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    // A frame other than a delivery (the broker cancelling or closing):
    // start again on a new connection; what was not acknowledged comes back.
    Close();
    return Got::kBroken;
  }
  body->assign(static_cast<char*>(envelope.message.body.bytes), envelope.message.body.len);
  *tag = envelope.delivery_tag;
  amqp_destroy_envelope(&envelope);
  return Got::kMessage;
}

bool AmqpLink::Ack(uint64_t tag) {
  if (conn_ == nullptr) return false;
  if (amqp_basic_ack(conn_, kChannel, tag, 0) != AMQP_STATUS_OK) {
    Close();
    return false;
  }
  return true;
}

}  // namespace ambrelle::queue
