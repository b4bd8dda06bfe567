/*
 * Reads a DNS query into a Query and assembles replies to it. ReplyBuilder collects question,
 * records and trailing bytes in separate buffers, and Build() joins them behind a 12-byte header,
 * so Record() and Tail() calls may come in any order.
 */
#include "sim/scripted_dns/dns_wire_builder.h"

namespace scripted_dns {

namespace {

void Put16(Bytes* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v & 0xFF));
}

void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

}  // namespace

// "a.bc" becomes 01 61 02 62 63 00. An empty string gives the lone 00 of the root, and a trailing
// dot adds no label.
Bytes EncodeName(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes Pointer(uint16_t offset) {
  // The two top bits mark a compression pointer, leaving 14 for the offset: 12 gives C0 0C.
  return Bytes{static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset & 0xFF)};
}

Query ParseQuery(const uint8_t* data, size_t length) {
  Query q;
  if (data == nullptr || length < 12) return q;
  q.raw.assign(data, data + length);
  q.id_bytes[0] = data[0];
  q.id_bytes[1] = data[1];
  q.flags = (data[2] << 8) | data[3];
  size_t pos = 12;
  while (pos < length && data[pos] != 0) {
    size_t len = data[pos];
    // Lengths from 64 up have a top bit set and are no plain labels, so compressed names are
    // rejected. `valid` is set at the very end, after every check.
    if (len >= 64 || pos + 1 + len > length) return q;
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(reinterpret_cast<const char*>(data + pos + 1), len);
    pos += 1 + len;
  }
  // pos is at the closing zero: that byte, two of type and two of class make 5. A name that ran to
  // the end without a zero fails here too.
  if (pos + 5 > length) return q;
  q.type = static_cast<uint16_t>((data[pos + 1] << 8) | data[pos + 2]);
  q.qclass = static_cast<uint16_t>((data[pos + 3] << 8) | data[pos + 4]);
  q.valid = true;
  return q;
}

ReplyBuilder::ReplyBuilder(const Query& query) {
  id_[0] = query.id_bytes[0];
  id_[1] = query.id_bytes[1];
  question_ = EncodeName(query.name);
  Put16(&question_, query.type);
  Put16(&question_, query.qclass ? query.qclass : 1);
}

ReplyBuilder::ReplyBuilder(uint16_t id, const std::string& qname, uint16_t qtype) {
  // Low byte first, unlike Put16: id 0x1234 goes out as 34 12.
  id_[0] = static_cast<uint8_t>(id & 0xFF);
  id_[1] = static_cast<uint8_t>(id >> 8);
  question_ = EncodeName(qname);
  Put16(&question_, qtype);
  Put16(&question_, 1);
}

ReplyBuilder& ReplyBuilder::Rcode(int rcode) {
  rcode_ = rcode;
  return *this;
}

ReplyBuilder& ReplyBuilder::AnswerCount(int count) {
  ancount_ = count;
  return *this;
}

ReplyBuilder& ReplyBuilder::Record(uint16_t type, const Bytes& rdata) {
  // Offset 12 is where the question name starts, right after the header, so each record is owned
  // by that name.
  Append(&records_, Pointer(12));
  Put16(&records_, type);
  Put16(&records_, 1);   // class IN
  Put16(&records_, 0);   // TTL
  Put16(&records_, 300);
  Put16(&records_, static_cast<uint16_t>(rdata.size()));
  Append(&records_, rdata);
  ++added_;
  return *this;
}

ReplyBuilder& ReplyBuilder::Mx(uint16_t pref, const std::string& exchange) {
  Bytes rdata;
  Put16(&rdata, pref);
  Append(&rdata, EncodeName(exchange));
  return Record(15, rdata);
}

ReplyBuilder& ReplyBuilder::Cname(const std::string& name) { return Record(5, EncodeName(name)); }

ReplyBuilder& ReplyBuilder::A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Record(1, Bytes{a, b, c, d});
}

ReplyBuilder& ReplyBuilder::Ptr(const std::string& name) { return Record(12, EncodeName(name)); }

ReplyBuilder& ReplyBuilder::Txt(const std::string& text) {
  Bytes rdata;
  // A single length byte, so the text may have up to 255 bytes.
  rdata.push_back(static_cast<uint8_t>(text.size()));
  rdata.insert(rdata.end(), text.begin(), text.end());
  return Record(16, rdata);
}

ReplyBuilder& ReplyBuilder::Tail(const Bytes& bytes) {
  Append(&tail_, bytes);
  return *this;
}

Bytes ReplyBuilder::Build() const {
  Bytes out;
  out.push_back(id_[0]);
  out.push_back(id_[1]);
  out.push_back(0x81);  // response, recursion desired
  // Recursion available plus the low four bits of the code: rcode 3 gives 0x83.
  out.push_back(static_cast<uint8_t>(0x80 | (rcode_ & 0x0F)));
  Put16(&out, 1);
  // A count from AnswerCount() wins even when it differs from the records present; a negative one
  // means the number Record() added.
  Put16(&out, static_cast<uint16_t>(ancount_ >= 0 ? ancount_ : added_));
  Put16(&out, 0);
  Put16(&out, 0);
  Append(&out, question_);
  Append(&out, records_);
  Append(&out, tail_);
  return out;
}

}  // namespace scripted_dns
