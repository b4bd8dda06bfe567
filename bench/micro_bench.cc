// Micro benchmarks of the library's inner loops: address lines parsed (free
// text and CSV), DNS queries built and replies parsed, string-table lookups,
// SMTP replies read over a loopback connection, and the address quality
// flags (hash lookups in the built-in lists).
//
//   build/bench/bench/orblib_micro_bench [--benchmark_filter=...]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_codec.h"
#include "lang/str_table.h"
#include "lang/strtable_resources.h"
#include "orblib/email.h"
#include "quality/address_quality.h"
#include "quality/quality_lists.h"
#include "smtp/smtp_client.h"

namespace {

// Lines as people write them: bare, display name with angle brackets,
// quoted names with commas, several words around the address.
const char* const kFreeTextLines[] = {
    "alice@example.test",
    "Alice Archer <alice.archer@example.test>",
    "\"Archer, Alice\" <alice@mail.example.test>",
    "Bob the Builder bob.builder@construction-site.example.org (office)",
    "<carol+lists@sub.domain.example.co.uk>",
    "mailto:dave@example.test",
    "not an address at all",
    "erin@",
};

const char* const kCsvLines[] = {
    "Alice,Archer,alice@example.test,Velmora Ltd",
    "\"Archer, Alice\",alice.archer@example.test,,London",
    "bob.builder@construction-site.example.org,Bob,Builder",
    "1234,\"Carol \"\"CJ\"\" Jones\",carol+lists@sub.domain.example.co.uk,",
    "dave,example.test,no address here",
};

template <size_t N>
void ParseLines(benchmark::State& state, const char* const (&lines)[N], int csv) {
  int64_t parsed = 0;
  int64_t ready = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < N; ++i) {
      CM_email record(lines[i], csv, static_cast<int>(i) + 1);
      ready += record.state.load() == Ready;
      benchmark::DoNotOptimize(record.email);
    }
    parsed += static_cast<int64_t>(N);
  }
  state.SetItemsProcessed(parsed);
  state.counters["ready_share"] = parsed > 0 ? static_cast<double>(ready) / static_cast<double>(parsed) : 0;
}

void BM_ParseFreeTextLine(benchmark::State& state) { ParseLines(state, kFreeTextLines, 0); }
BENCHMARK(BM_ParseFreeTextLine);

void BM_ParseCsvLine(benchmark::State& state) { ParseLines(state, kCsvLines, 1); }
BENCHMARK(BM_ParseCsvLine);

// ---- DNS ----

void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v & 0xff));
}
void PutName(std::vector<uint8_t>* b, const std::string& dotted) {
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b->push_back(static_cast<uint8_t>(dot - start));
    b->insert(b->end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b->push_back(0);
}

// The reply a server gives to the MX query of `domain`: `mx_count` MX
// records whose owner is a pointer to the question, each exchange written
// in full, and an A record per exchange in the additional section.
std::vector<uint8_t> MxReply(uint16_t id, const char* domain, int mx_count) {
  uint8_t query[dns::kMaxQuerySize];
  int n = BuildQuery(id, domain, dns::kTypeMx, query, sizeof query);
  std::vector<uint8_t> b(query, query + n);
  b[2] = 0x81;  // QR, RD
  b[3] = 0x80;  // RA, RCODE 0
  b[6] = 0;
  b[7] = static_cast<uint8_t>(mx_count);  // ANCOUNT
  b[10] = 0;
  b[11] = static_cast<uint8_t>(mx_count);  // ARCOUNT
  std::vector<size_t> exchange_offsets;
  for (int i = 0; i < mx_count; ++i) {
    b.push_back(0xc0);
    b.push_back(12);
    Put16(&b, dns::kTypeMx);
    Put16(&b, 1);
    Put16(&b, 0);
    Put16(&b, 3600);
    std::string exchange = "mx" + std::to_string(i + 1) + "." + domain;
    Put16(&b, static_cast<uint16_t>(2 + exchange.size() + 2));
    Put16(&b, static_cast<uint16_t>(10 * (mx_count - i)));  // reverse order: the sort has work
    exchange_offsets.push_back(b.size());
    PutName(&b, exchange);
  }
  for (int i = 0; i < mx_count; ++i) {
    b.push_back(static_cast<uint8_t>(0xc0 | (exchange_offsets[static_cast<size_t>(i)] >> 8)));
    b.push_back(static_cast<uint8_t>(exchange_offsets[static_cast<size_t>(i)] & 0xff));
    Put16(&b, dns::kTypeA);
    Put16(&b, 1);
    Put16(&b, 0);
    Put16(&b, 3600);
    Put16(&b, 4);
    b.insert(b.end(), {127, 0, 0, static_cast<uint8_t>(2 + i)});
  }
  return b;
}

void BM_DnsBuildQuery(benchmark::State& state) {
  uint8_t query[dns::kMaxQuerySize];
  uint16_t id = 1;
  for (auto _ : state) {
    int n = BuildQuery(id++, "d00042.sim.example.test", dns::kTypeMx, query, sizeof query);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsBuildQuery);

void BM_DnsParseMxReply(benchmark::State& state) {
  const int mx_count = static_cast<int>(state.range(0));
  const uint16_t id = 0x4d2a;
  std::vector<uint8_t> reply = MxReply(id, "d00042.sim.example.test", mx_count);
  DnsReply out;
  int64_t entries = 0;
  for (auto _ : state) {
    ReplyOutcome outcome = ParseReply(reply.data(), static_cast<int>(reply.size()), id,
                                      ReplyKind::kMailExchanger, &out);
    if (outcome != ReplyOutcome::kAnswers) {
      state.SkipWithError("reply not parsed as answers");
      break;
    }
    entries += static_cast<int64_t>(out.entries.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries_per_reply"] =
      state.iterations() > 0 ? static_cast<double>(entries) / static_cast<double>(state.iterations()) : 0;
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_DnsParseMxReply)->Arg(1)->Arg(2)->Arg(5);

// ---- string tables ----

class StrTableFixture {
 public:
  StrTableFixture() {
    for (size_t i = 0; i < kBuiltinStrTableCount; ++i)
      if (std::strcmp(kBuiltinStrTables[i].name, "ENGLISH") == 0)
        loaded = table.LoadFromMemory(kBuiltinStrTables[i].data, kBuiltinStrTables[i].size) != 0;
    for (uint32_t i = 0; loaded && i < table.count; ++i) ids.push_back(table.index[i].id);
  }
  CStrTable table;
  bool loaded = false;
  std::vector<uint32_t> ids;
};

void BM_StrTableFind(benchmark::State& state) {
  StrTableFixture f;
  if (!f.loaded || f.ids.empty()) {
    state.SkipWithError("the ENGLISH table did not load");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    int length = 0;
    const char* text = f.table.Find(f.ids[i], &length);
    benchmark::DoNotOptimize(text);
    if (++i == f.ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["strings"] = static_cast<double>(f.ids.size());
}
BENCHMARK(BM_StrTableFind);

// The string callback as every library message goes through it: the chosen
// table, then the default one, then the string resource, copied out.
void BM_StrTableLoadString(benchmark::State& state) {
  StrTableFixture f;
  if (!f.loaded || f.ids.empty()) {
    state.SkipWithError("the ENGLISH table did not load");
    return;
  }
  for (size_t i = 0; i < kBuiltinStrTableCount; ++i)
    if (std::strcmp(kBuiltinStrTables[i].name, "ENGLISH") == 0)
      strTable.LoadFromMemory(kBuiltinStrTables[i].data, kBuiltinStrTables[i].size);
  char buffer[600];
  size_t i = 0;
  for (auto _ : state) {
    int n = StrTableLoadString(nullptr, f.ids[i], buffer, sizeof buffer);
    benchmark::DoNotOptimize(n);
    if (++i == f.ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StrTableLoadString);

// ---- SMTP replies over a loopback connection ----

// An SMTPClient connected to a listener of our own; the test writes the
// server's side directly.
class SmtpPair {
 public:
  SmtpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    char spec[64];
    std::snprintf(spec, sizeof spec, "127.0.0.1:%u", ntohs(a.sin_port));
    client.connection.Initialize(nullptr, 0, nullptr, nullptr);
    if (client.connection.CreateSocket(spec, 25, 0) == 0) server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~SmtpPair() {
    client.connection.Shutdown();
    if (server >= 0) close(server);
  }
  bool ok() const { return server >= 0; }
  SMTPClient client;
  int server = -1;
};

void BM_SmtpReadReply(benchmark::State& state, const std::string& wire) {
  SmtpPair pair;
  if (!pair.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  char reply[SMTPClient::kReplySize];
  for (auto _ : state) {
    if (send(pair.server, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) {
      state.SkipWithError("send failed");
      break;
    }
    int n = pair.client.ReadReply(reply, sizeof reply);
    if (n <= 0) {
      state.SkipWithError("ReadReply failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK_CAPTURE(BM_SmtpReadReply, single_line, std::string("250 2.1.5 Ok\r\n"));
BENCHMARK_CAPTURE(BM_SmtpReadReply, rcpt_refusal,
                  std::string("550 5.1.1 <nobody@example.test>: Recipient address rejected: User unknown in "
                              "virtual mailbox table\r\n"));
BENCHMARK_CAPTURE(BM_SmtpReadReply, multi_line_5,
                  std::string("250-mx.example.test\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n"
                              "250-8BITMIME\r\n250 DSN\r\n"));

// ---- address quality ----

// Addresses as bulk lists hold them: company and free-provider domains,
// role names with tags, subdomains, a disposable domain, an IDN.
const char* const kQualityAddresses[] = {
    "alice.archer@example.test",
    "Bob.Builder@GMAIL.com",
    "info+newsletter@velmora-ltd.co.uk",
    "sales@mail.corp.example.org",
    "carol@inbox.mailinator.com",
    "dave@yahoo.co.uk",
    "erin@m\xC3\xBCnchen-post.de",
    "frank.o.connor@sub.domain.example.co.uk",
};

// What every row of a run costs: the three list flags; the MX answer is
// present, so no suggestion is looked for.
void BM_AddressQuality(benchmark::State& state) {
  std::shared_ptr<const quality::ListSet> lists = quality::CurrentLists();  // built before timing
  int64_t flagged = 0, n = 0;
  for (auto _ : state) {
    for (const char* address : kQualityAddresses) {
      quality::AddressQuality q = quality::AssessAddress(address, quality::MxState::kPresent);
      flagged += q.disposable + q.role + q.free_provider;
    }
    n += static_cast<int64_t>(std::size(kQualityAddresses));
  }
  state.SetItemsProcessed(n);
  state.counters["flags_per_address"] = n > 0 ? static_cast<double>(flagged) / static_cast<double>(n) : 0;
}
BENCHMARK(BM_AddressQuality);

// The same addresses when the domain has no MX: a typo suggestion is looked
// for too (one lookup per character of the domain).
void BM_AddressQualityNoMx(benchmark::State& state) {
  std::shared_ptr<const quality::ListSet> lists = quality::CurrentLists();
  int64_t n = 0;
  for (auto _ : state) {
    for (const char* address : kQualityAddresses)
      benchmark::DoNotOptimize(quality::AssessAddress(address, quality::MxState::kNone));
    benchmark::DoNotOptimize(quality::AssessAddress("anna@gmial.com", quality::MxState::kNone));
    n += static_cast<int64_t>(std::size(kQualityAddresses)) + 1;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_AddressQualityNoMx);

// Reading the built-in lists (once per process, on first use).
void BM_QualityListsLoad(benchmark::State& state) {
  for (auto _ : state) {
    quality::UseBuiltinLists();
    benchmark::DoNotOptimize(quality::CurrentLists());
  }
}
BENCHMARK(BM_QualityListsLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
