// Builds DNS messages byte by byte for tests and the scripted DNS server:
// well-formed replies, and the malformed ones a resolver must survive
// (wrong identifier, cut short, looping pointers, overlong names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scripted_dns {

using Bytes = std::vector<uint8_t>;

// A name as length-prefixed labels and the closing zero byte ("" is the root).
Bytes EncodeName(const std::string& dotted);
// A compression pointer to `offset`.
Bytes Pointer(uint16_t offset);

// What the server learnt from one query datagram.
struct Query {
  uint8_t id_bytes[2] = {0, 0};  // as on the wire
  std::string name;             // dotted, as the labels stood
  uint16_t type = 0;
  uint16_t qclass = 0;
  int flags = 0;                 // bytes 2-3, big-endian
  Bytes raw;
  bool valid = false;
  uint16_t source_port = 0;      // set by the server: the sender's UDP port
};

Query ParseQuery(const uint8_t* data, size_t length);

// A reply: header, the question copied as it was asked, answer records.
// Every owner name is a pointer to the question name (offset 12), as real
// servers write them.
class ReplyBuilder {
 public:
  // Reply to `query`: same identifier bytes and question.
  explicit ReplyBuilder(const Query& query);
  // Reply for identifier `id` (low byte first on the wire) and a question.
  ReplyBuilder(uint16_t id, const std::string& qname, uint16_t qtype);

  ReplyBuilder& Rcode(int rcode);
  // Overrides the ANCOUNT written (default: the number of records added).
  ReplyBuilder& AnswerCount(int count);
  ReplyBuilder& Mx(uint16_t pref, const std::string& exchange);
  ReplyBuilder& Cname(const std::string& name);
  ReplyBuilder& A(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  ReplyBuilder& Ptr(const std::string& name);
  ReplyBuilder& Txt(const std::string& text);
  // Any record with the given type and raw RDATA.
  ReplyBuilder& Record(uint16_t type, const Bytes& rdata);
  // Bytes appended after the records (authority data, padding, ...).
  ReplyBuilder& Tail(const Bytes& bytes);

  // The current length: the offset at which the next record would begin.
  size_t Size() const { return 12 + question_.size() + records_.size(); }
  Bytes Build() const;

 private:
  uint8_t id_[2];
  Bytes question_;
  Bytes records_;
  Bytes tail_;
  int rcode_ = 0;
  int added_ = 0;
  int ancount_ = -1;
};

}  // namespace scripted_dns
