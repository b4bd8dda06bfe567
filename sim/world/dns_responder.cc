#include "sim/world/dns_responder.h"

#include <string>
#include <unordered_map>

namespace mailsim {
namespace {

constexpr uint16_t kTypeA = 1, kTypeSoa = 6, kTypeCname = 5, kTypePtr = 12, kTypeMx = 15,
                   kTypeAny = 255;
constexpr uint16_t kClassIn = 1, kClassAny = 255;
constexpr uint32_t kTtl = 300;
constexpr int kMaxCnameHops = 8;

// Writes a reply and compresses names against everything written so far.
class ReplyWriter {
 public:
  std::vector<uint8_t>& bytes() { return out_; }
  size_t size() const { return out_.size(); }

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Put16At(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // Remembers that the (lower-case) dotted name `name` is spelled at
  // `offset`, and so is every suffix of it.
  void Remember(const std::string& name, size_t offset) {
    size_t pos = 0;
    while (pos < name.size() && offset < 0x4000) {
      offsets_.emplace(name.substr(pos), offset);
      size_t dot = name.find('.', pos);
      if (dot == std::string::npos) break;
      offset += dot - pos + 1;
      pos = dot + 1;
    }
  }

  // A dotted name, with a pointer for the longest suffix already written.
  void Name(const std::string& name) {
    size_t pos = 0;
    while (pos < name.size()) {
      auto it = offsets_.find(name.substr(pos));
      if (it != offsets_.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return;
      }
      if (out_.size() < 0x4000) offsets_.emplace(name.substr(pos), out_.size());
      size_t dot = name.find('.', pos);
      size_t end = dot == std::string::npos ? name.size() : dot;
      U8(static_cast<uint8_t>(end - pos));
      out_.insert(out_.end(), name.begin() + static_cast<long>(pos),
                  name.begin() + static_cast<long>(end));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    U8(0);
  }

  // Takes back everything written after `size`, remembered names included.
  void Truncate(size_t size) {
    out_.resize(size);
    for (auto it = offsets_.begin(); it != offsets_.end();) {
      it = it->second >= size ? offsets_.erase(it) : std::next(it);
    }
  }

 private:
  std::vector<uint8_t> out_;
  std::unordered_map<std::string, size_t> offsets_;
};

struct Question {
  std::string name;  // lower case, dotted, no final dot
  size_t end = 0;    // offset just past QCLASS
  uint16_t type = 0;
  uint16_t klass = 0;
};

// Reads the single question of a query. False when it is malformed or uses
// compression (a question is never compressed).
bool ReadQuestion(const uint8_t* q, size_t length, Question* out) {
  size_t pos = 12;
  std::string name;
  while (true) {
    if (pos >= length) return false;
    uint8_t len = q[pos++];
    if (len == 0) break;
    if (len > 63 || pos + len > length) return false;
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(q[pos + i]);
      if (c == '.') return false;  // a dot inside a label would not round-trip
      name.push_back(c);
    }
    pos += len;
    if (name.size() > 253) return false;
  }
  if (pos + 4 > length) return false;
  out->name = ToLower(name);
  out->type = static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]);
  out->klass = static_cast<uint16_t>(q[pos + 2] << 8 | q[pos + 3]);
  out->end = pos + 4;
  return true;
}

class Responder {
 public:
  Responder(const World& world, const uint8_t* q, size_t length)
      : world_(world), q_(q), length_(length) {}
  void set_max_reply(size_t n) { max_reply_ = n; }

  DnsReply Build() {
    DnsReply reply;
    if (length_ < 12) return reply;  // not even a header: nothing to answer to
    if (q_[2] & 0x80) return reply;  // a response, never answered
    uint8_t opcode = (q_[2] >> 3) & 0x0F;
    uint16_t qdcount = static_cast<uint16_t>(q_[4] << 8 | q_[5]);
    Question question;
    bool have_question = qdcount == 1 && ReadQuestion(q_, length_, &question);
    if (opcode != 0) return Finish(reply, have_question ? &question : nullptr, 4);  // NOTIMP
    if (!have_question) return Finish(reply, nullptr, 1);                           // FORMERR
    if (question.klass != kClassIn && question.klass != kClassAny)
      return Finish(reply, &question, 5);

    const ZoneName* z = world_.FindName(question.name);
    if (z) reply.delay_ms = z->latency_ms;
    if (z && z->drop) return reply;
    if (!z) {  // NXDOMAIN, with the zone's SOA as real servers give it
      Header(&question, 3);
      Authority(question.name);
      reply.send = true;
      reply.bytes = std::move(w_.bytes());
      return reply;
    }
    if (z->rcode) return Finish(reply, &question, z->rcode);
    Header(&question, 0);
    Answers(question);
    reply.send = true;
    reply.bytes = std::move(w_.bytes());
    return reply;
  }

 private:
  size_t max_reply_ = kMaxUdpReply;

  DnsReply Finish(DnsReply& reply, const Question* question, int rcode) {
    Header(question, rcode);
    reply.send = true;
    reply.bytes = std::move(w_.bytes());
    return reply;
  }

  // The header and the echoed question.
  void Header(const Question* question, int rcode) {
    w_.U8(q_[0]);  // the ID bytes exactly as they came
    w_.U8(q_[1]);
    uint8_t rd = q_[2] & 0x01;
    uint8_t opcode = q_[2] & 0x78;
    w_.U8(static_cast<uint8_t>(0x80 | opcode | 0x04 | rd));  // QR, AA
    w_.U8(static_cast<uint8_t>(rcode & 0x0F));               // RA 0: authoritative only
    w_.U16(question ? 1 : 0);
    w_.U16(0);
    w_.U16(0);
    w_.U16(0);
    if (question) {
      w_.bytes().insert(w_.bytes().end(), q_ + 12, q_ + question->end);
      w_.Remember(question->name, 12);
    }
  }

  // One resource record; false when it did not fit (it is then taken back).
  bool Record(const std::string& owner, uint16_t type, const auto& rdata) {
    size_t start = w_.size();
    w_.Name(owner);
    w_.U16(type);
    w_.U16(kClassIn);
    w_.U32(kTtl);
    size_t rdlength_at = w_.size();
    w_.U16(0);
    rdata();
    w_.Put16At(rdlength_at, static_cast<uint16_t>(w_.size() - rdlength_at - 2));
    if (w_.size() > max_reply_) {
      w_.Truncate(start);
      return false;
    }
    return true;
  }

  bool AddressRecord(const std::string& owner, uint32_t a) {
    return Record(owner, kTypeA, [&] { w_.U32(a); });
  }

  void Answers(const Question& question) {
    uint16_t answers = 0;
    bool truncated = false;
    auto add = [&](bool fitted) {
      if (fitted) {
        ++answers;
      } else {
        truncated = true;
      }
      return fitted;
    };

    std::string name = question.name;
    const ZoneName* z = world_.FindName(name);
    for (int hops = 0;
         z && !z->cname.empty() && question.type != kTypeCname && hops < kMaxCnameHops; ++hops) {
      const std::string target = z->cname;
      if (!add(Record(name, kTypeCname, [&] { w_.Name(target); }))) break;
      name = target;
      z = world_.FindName(name);
    }

    std::vector<std::string> glue;
    if (z && !truncated) {
      bool any = question.type == kTypeAny;
      if (question.type == kTypeCname && !z->cname.empty()) {
        add(Record(name, kTypeCname, [&] { w_.Name(z->cname); }));
      }
      if (question.type == kTypeMx || any) {
        for (const auto& [pref, host] : z->mx) {
          if (truncated) break;
          if (add(Record(name, kTypeMx, [&] {
                w_.U16(pref);
                w_.Name(host);
              }))) {
            glue.push_back(host);
          }
        }
      }
      bool want_a =
          question.type == kTypeA || any || (question.type == kTypeMx && z->a_in_mx_answer);
      if (want_a) {
        for (uint32_t a : z->a) {
          if (truncated || !add(AddressRecord(name, a))) break;
        }
      }
      if ((question.type == kTypePtr || any) && !z->ptr.empty() && !truncated) {
        add(Record(name, kTypePtr, [&] { w_.Name(z->ptr); }));
      }
    }
    w_.Put16At(6, answers);
    if (answers == 0 && !truncated) {  // NODATA: the SOA says how long to remember it
      Authority(question.name);
      return;
    }

    // Addresses of the exchangers that have them, as real servers add them;
    // optional, so whatever does not fit is simply left out.
    uint16_t additional = 0;
    bool room = true;
    for (const std::string& host : glue) {
      const ZoneName* h = world_.FindName(host);
      for (size_t i = 0; h && room && i < h->a.size(); ++i) {
        room = AddressRecord(host, h->a[i]);
        if (room) ++additional;
      }
    }
    w_.Put16At(10, additional);
    if (truncated) w_.bytes()[2] |= 0x02;
  }

  // The SOA of the zone that holds `name`: the longest suffix of it that is
  // a domain of the world, else its last label. Its owner is a suffix of the
  // question name, so it is written as a pointer.
  void Authority(const std::string& name) {
    size_t last_dot = name.rfind('.');
    std::string apex = last_dot == std::string::npos ? name : name.substr(last_dot + 1);
    for (size_t pos = 0;;) {
      if (world_.FindDomain(name.substr(pos))) {
        apex = name.substr(pos);
        break;
      }
      size_t dot = name.find('.', pos);
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    if (Record(apex, kTypeSoa, [&] {
          w_.Name("ns.mailsim.test");
          w_.Name("hostmaster.mailsim.test");
          w_.U32(1);      // serial
          w_.U32(3600);   // refresh
          w_.U32(600);    // retry
          w_.U32(86400);  // expire
          w_.U32(kTtl);   // negative answers are kept this long
        })) {
      w_.Put16At(8, 1);
    }
  }

  const World& world_;
  const uint8_t* q_;
  size_t length_;
  ReplyWriter w_;
};

}  // namespace

DnsReply AnswerQuery(const World& world, const uint8_t* query, size_t length, size_t max_reply) {
  Responder r(world, query, length);
  r.set_max_reply(max_reply);
  return r.Build();
}

}  // namespace mailsim
