// World descriptions: the JSON format, the checks of World::Build, the
// generator and the demo world's promises.
#include "sim/world/world.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/world/demo_world.h"
#include "sim/world/verdict.h"
#include "sim/world/world_generate.h"
#include "sim/world/world_json.h"

namespace mailsim {
namespace {

// Checks the path from a world's description to its verdicts: JSON text or the generator yields a
// WorldSpec, World::Build turns that into a shared World or an error text, and Predict answers for
// one address from the built World. BuildOrDie stands between the two halves. On failure it
// records Build's error as a non-fatal failure and still returns the null pointer, so a test that
// goes on to use the world asserts the pointer first. The refusal tests call Build directly,
// because there the error text is the result they look at.
std::shared_ptr<const World> BuildOrDie(const WorldSpec& spec) {
  std::string error;
  auto world = World::Build(spec, &error);
  EXPECT_TRUE(world) << error;
  return world;
}

TEST(WorldJson, ExampleFileLoadsAndBuilds) {
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(LoadWorldFile(MAILSIM_EXAMPLE_WORLD, &spec, &error)) << error;
  // The number is tied to the example file: adding or removing a domain there means changing it
  // here.
  ASSERT_EQ(spec.domains.size(), 15u);
  auto world = BuildOrDie(spec);
  ASSERT_TRUE(world);
  EXPECT_EQ(world->FindDomain("alias.test")->behaviour, Behaviour::kAlias);  // implied by "cname"
  EXPECT_EQ(world->FindDomain("web.test")->behaviour, Behaviour::kAddressOnly);  // implied by "a"
  EXPECT_EQ(world->FindDomain("grey.test")->greylist_key, GreylistKey::kSenderRecipient);
  // multi.test: three MX records, two of them served; the named one gets an A record.
  uint32_t a40, a41, a42;
  ParseIpv4("127.0.0.40", &a40);
  ParseIpv4("127.0.0.41", &a41);
  ParseIpv4("127.0.0.42", &a42);
  EXPECT_TRUE(world->FindExchanger(a40));
  EXPECT_FALSE(world->FindExchanger(a41));
  ASSERT_TRUE(world->FindExchanger(a42));
  EXPECT_EQ(world->FindExchanger(a42)->host_name, "mx.multi.test");
  ASSERT_TRUE(world->FindName("mx.multi.test"));
  // The whole vector is compared, so a second address for this host would fail too.
  EXPECT_EQ(world->FindName("mx.multi.test")->a, std::vector<uint32_t>{a42});
  EXPECT_EQ(world->FindName("1.0.0.127.in-addr.arpa")->ptr, "localhost.test");
}

TEST(WorldJson, RoundTripsThroughWriter) {
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(LoadWorldFile(MAILSIM_EXAMPLE_WORLD, &spec, &error)) << error;
  WorldSpec again;
  ASSERT_TRUE(ParseWorldJson(WorldToJson(spec), &again, &error)) << error;
  // Equal texts show that nothing the writer puts out is lost in parsing. A field the writer left
  // out would be missing from both texts, so the loop below also compares fields with the spec
  // that was loaded from the file.
  EXPECT_EQ(WorldToJson(again), WorldToJson(spec));
  // This has to stop the test on failure, because the loop uses one index for both vectors.
  ASSERT_EQ(again.domains.size(), spec.domains.size());
  for (size_t i = 0; i < spec.domains.size(); ++i) {
    EXPECT_EQ(again.domains[i].name, spec.domains[i].name);
    EXPECT_EQ(again.domains[i].behaviour, spec.domains[i].behaviour);
    EXPECT_EQ(again.domains[i].mailboxes, spec.domains[i].mailboxes);
    EXPECT_EQ(again.domains[i].latency_ms, spec.domains[i].latency_ms);
    EXPECT_EQ(again.domains[i].mx.size(), spec.domains[i].mx.size());
  }
}

TEST(WorldJson, ReplacedRcptRepliesRoundTrip) {
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(ParseWorldJson(R"({"domains": [{"name": "p.test", "mailboxes": ["pat"],
      "rcpt_reply": "550 5.7.1 Helo command rejected"},
      {"name": "f.test", "behaviour": "full_mailbox", "mailboxes": ["fred"], "full_reply": "552 5.2.2 Mailbox full"}]})",
                             &spec, &error))
      << error;
  // The first parse is checked against literals. Otherwise a reply dropped by the parser would be
  // empty on both sides of the round trip and still compare equal.
  EXPECT_EQ(spec.domains[0].rcpt_reply, "550 5.7.1 Helo command rejected");
  EXPECT_EQ(spec.domains[1].full_reply, "552 5.2.2 Mailbox full");
  WorldSpec again;
  ASSERT_TRUE(ParseWorldJson(WorldToJson(spec), &again, &error)) << error;
  EXPECT_EQ(again.domains[0].rcpt_reply, spec.domains[0].rcpt_reply);
  EXPECT_EQ(again.domains[1].full_reply, spec.domains[1].full_reply);
}

TEST(WorldJson, RefusesWhatItCannotMean) {
  struct Case {
    const char* json;
    // A part of the expected error text, naming the key or value at issue. Wrong types are refused
    // and not converted ("5" for latency_ms), and 70000 is above 65535, the largest preference an
    // MX record can hold. In the last case the raw string leaves \r\n to the JSON parser, which
    // makes a real line break of it: one configured reply would become two lines on the wire.
    const char* reason_part;
  } cases[] = {
      {"{", "not valid JSON"},
      {R"({"domain": []})", "unknown key \"domain\""},
      {R"({"domains": [{"name": "a.test", "mailbox": ["x"]}]})", "unknown key \"mailbox\""},
      {R"({"domains": [{"name": "a.test", "behaviour": "friendly"}]})", "unknown behaviour"},
      {R"({"domains": [{"mailboxes": ["x"]}]})", "needs a name"},
      {R"({"domains": [{"name": "a.test", "latency_ms": -1}]})", "latency_ms"},
      {R"({"domains": [{"name": "a.test", "latency_ms": "5"}]})", "latency_ms"},
      {R"({"domains": [{"name": "a.test", "close_at": "data"}]})", "close_at"},
      {R"({"domains": [{"name": "a.test", "mx": [{"preference": 70000, "host": "127.0.0.2"}]}]})",
       "preference"},
      {R"({"domains": [{"name": "a.test", "greylist": {"key": "sender"}}]})", "greylist key"},
      {R"({"domains": [{"name": "a.test", "rcpt_reply": "250 fine"}]})", "rcpt_reply"},
      {R"({"domains": [{"name": "a.test", "full_reply": "552 a\r\n250 b"}]})", "full_reply"},
  };
  // Spec and error are new for each case, so a text left by an earlier case cannot satisfy the
  // search.
  for (const Case& c : cases) {
    WorldSpec spec;
    std::string error;
    EXPECT_FALSE(ParseWorldJson(c.json, &spec, &error)) << c.json;
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << c.json << " -> " << error;
  }
  std::string error;
  WorldSpec spec;
  // The file cannot be opened, so the error must speak of reading and not of invalid JSON.
  EXPECT_FALSE(LoadWorldFile("/nonexistent/world.json", &spec, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(WorldBuild, RefusesInconsistentWorlds) {
  // Gives a domain with a name and a behaviour and nothing else, so that what a block adds to it
  // is the one thing Build should object to.
  auto domain = [](const char* name, Behaviour b) {
    DomainSpec d;
    d.name = name;
    d.behaviour = b;
    return d;
  };
  struct Case {
    WorldSpec spec;
    const char* reason_part;
  };
  std::vector<Case> cases;
  {
    WorldSpec s;
    // Domain names are compared without regard to case, so these two are one domain with two
    // behaviours.
    s.domains = {domain("a.test", Behaviour::kMailboxes), domain("A.TEST", Behaviour::kCatchAll)};
    cases.push_back({s, "listed twice"});
  }
  {
    WorldSpec s;
    // Two dots in a row leave an empty label, which a domain name may not have.
    s.domains = {domain("a..test", Behaviour::kMailboxes)};
    cases.push_back({s, "bad domain name"});
  }
  {
    WorldSpec s;
    DomainSpec d = domain("a.test", Behaviour::kMailboxes);
    d.mx = {MxSpec{10, "192.0.2.1", "", true}};
    s.domains = {d};
    cases.push_back({s, "not a loopback address"});
  }
  {
    WorldSpec s;
    DomainSpec a = domain("a.test", Behaviour::kMailboxes),
               b = domain("b.test", Behaviour::kSilent);
    // Domains on one address must agree in how a session there runs. One of these answers and the
    // other stays silent, and a server cannot do both for the same connection.
    a.mx = b.mx = {MxSpec{10, "127.0.0.9", "", true}};
    s.domains = {a, b};
    cases.push_back({s, "behave differently"});
  }
  {
    WorldSpec s;
    DomainSpec d = domain("a.test", Behaviour::kMailboxes);
    // The host is a name this time, and with the address left empty there is nothing to listen on.
    d.mx = {MxSpec{10, "mx.a.test", "", true}};
    s.domains = {d};
    cases.push_back({s, "needs an address"});
  }
  {
    WorldSpec s;
    // An alias without its target is refused, and the error names the missing key.
    s.domains = {domain("a.test", Behaviour::kAlias)};
    cases.push_back({s, "cname"});
  }
  {
    WorldSpec s;
    DomainSpec d = domain("a.test", Behaviour::kEmpty);
    d.mx = {MxSpec{10, "127.0.0.9", "", true}};
    s.domains = {d};
    cases.push_back({s, "serves no mail"});
  }
  {
    WorldSpec s;
    DomainSpec d = domain("a.test", Behaviour::kFullMailbox);
    d.mailboxes = {"x"};
    // The full mailboxes must be among the listed ones; "y" is not in {"x"}.
    d.full = {"y"};
    s.domains = {d};
    cases.push_back({s, "not one of its mailboxes"});
  }
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(World::Build(c.spec, &error)) << c.reason_part;
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
  }
}

TEST(WorldBuild, AssignsFreeExchangersAndSharesCompatibleOnes) {
  WorldSpec s;
  DomainSpec a, b, c, d;
  a.name = "a.test";
  b.name = "b.test";
  b.mx = {MxSpec{10, "127.0.0.2", "", true}};  // explicitly takes the first free address
  c.name = "c.test";
  c.behaviour = Behaviour::kCatchAll;
  c.mx = b.mx;  // same session behaviour: may share
  d.name = "d.test";
  d.behaviour = Behaviour::kSilent;
  s.domains = {a, b, c, d};
  auto world = BuildOrDie(s);
  ASSERT_TRUE(world);
  ASSERT_EQ(world->exchangers().size(), 3u);
  std::set<std::string> addresses;
  for (const auto& e : world->exchangers()) addresses.insert(FormatIpv4(e.address));
  EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  // The world's own copy of the spec carries the assigned host, while the spec passed in still has
  // no MX for a.test. Although a.test is listed first, the address b.test asked for is kept from
  // it.
  EXPECT_EQ(world->spec().domains[0].mx.at(0).host, "127.0.0.3");  // skipped the taken .2
  // Reverse and forward names agree for every exchanger.
  for (const auto& e : world->exchangers()) {
    // Follows address to reverse name to host name and back to the address, and the circle must
    // close.
    ASSERT_TRUE(world->FindName(ReverseName(e.address)));
    const std::string& name = world->FindName(ReverseName(e.address))->ptr;
    ASSERT_TRUE(world->FindName(name)) << name;
    EXPECT_EQ(world->FindName(name)->a.at(0), e.address);
  }
}

TEST(WorldGenerate, IsDeterministicAndFollowsTheMix) {
  GenerateOptions o;
  o.domains = 2000;
  o.mailboxes = 5;
  o.seed = 7;
  // Two separate calls with equal options must give the same text, so the seed alone decides the
  // draws.
  WorldSpec one = GenerateWorld(o), two = GenerateWorld(o);
  EXPECT_EQ(WorldToJson(one), WorldToJson(two));
  o.seed = 8;
  EXPECT_NE(WorldToJson(GenerateWorld(o)), WorldToJson(one));

  auto world = BuildOrDie(one);
  ASSERT_TRUE(world);
  std::map<Behaviour, int> seen;
  for (const auto& d : one.domains) ++seen[d.behaviour];
  // The index operator of the map adds a missing behaviour with count 0, so one that was never
  // drawn reads as 0. With the default mix the silent ones do not come up.
  EXPECT_EQ(seen[Behaviour::kSilent], 0);
  EXPECT_EQ(seen[Behaviour::kDnsSilent], 0);
  // 60 of 94 by weight: well inside these bounds for 2000 draws.
  EXPECT_GT(seen[Behaviour::kMailboxes], 1100);
  // The expected count is 2000 * 60 / 94, about 1277, with a standard deviation of about 21. Both
  // bounds are some eight deviations away, so they hold for nearly any seed, and a changed weight
  // shows up here.
  EXPECT_LT(seen[Behaviour::kMailboxes], 1450);
  EXPECT_GT(seen[Behaviour::kGreylist], 60);
  // Domains are numbered from 1, padded to five digits.
  EXPECT_EQ(one.domains[0].name, "d00001.sim.test");
  // Exchangers are pooled: far fewer than domains.
  EXPECT_LE(world->exchangers().size(), 5u * o.exchangers_per_behaviour);

  std::map<Behaviour, uint32_t> mix;
  std::string error;
  ASSERT_TRUE(ParseMix("silent=1", &mix, &error)) << error;
  o.mix = mix;
  o.domains = 50;
  // With a single entry in the mix each draw must land on it, whatever the weight or the seed.
  for (const auto& d : GenerateWorld(o).domains) EXPECT_EQ(d.behaviour, Behaviour::kSilent);
  EXPECT_FALSE(ParseMix("quiet=1", &mix, &error));
  EXPECT_FALSE(ParseMix("silent=x", &mix, &error));
  // A known name with weight 0 is refused as well, since such a mix leaves nothing to draw from.
  EXPECT_FALSE(ParseMix("silent=0", &mix, &error));
}

TEST(WorldGenerate, EveryBehaviourGetsTheVerdictItsNamePromises) {
  GenerateOptions o;
  o.domains = 400;
  o.mailboxes = 3;
  WorldSpec spec = GenerateWorld(o);
  auto world = BuildOrDie(spec);
  ASSERT_TRUE(world);
  for (const DomainSpec& d : spec.domains) {
    // With three mailboxes in a domain user002 is one of them, while "nobody" is not a generated
    // name. Lowering the mailbox count above can take user002 away.
    Expectation known = Predict(*world, "user002@" + d.name);
    Expectation unknown = Predict(*world, "nobody@" + d.name);
    switch (d.behaviour) {
      case Behaviour::kMailboxes:
      case Behaviour::kAlias:
        EXPECT_EQ(known.verdict, Verdict::kExist) << d.name << ": " << known.why;
        EXPECT_EQ(unknown.verdict, Verdict::kNotExistSmtp) << d.name;
        break;
      case Behaviour::kCatchAll:
        // A catch-all accepts names that do not exist, so the made-up name is the telling one.
        EXPECT_EQ(unknown.verdict, Verdict::kExist) << d.name;
        break;
      case Behaviour::kGreylist: {
        // A first attempt meets the greylist and learns nothing. The same address predicted as a
        // retry must come out as existing.
        EXPECT_EQ(known.verdict, Verdict::kUnknown) << d.name;
        PredictOptions retry;
        retry.greylist_passed = true;
        EXPECT_EQ(Predict(*world, "user002@" + d.name, retry).verdict, Verdict::kExist) << d.name;
        break;
      }
      // Whatever else the default mix contains ends here: no definite answer, but one that comes
      // without waiting. A behaviour added to that mix with a definite verdict needs its own case.
      default:
        EXPECT_EQ(known.verdict, Verdict::kUnknown) << d.name << " " << BehaviourName(d.behaviour);
        EXPECT_FALSE(known.waits_for_timeout) << d.name;
    }
  }
  // A domain the world does not list has no DNS entry, so the verdict comes from DNS and not from
  // a mail server.
  EXPECT_EQ(Predict(*world, "x@nowhere.sim.test").verdict, Verdict::kNotExistDns);
}

TEST(Predict, FormsThatNameTheirServer) {
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(LoadWorldFile(MAILSIM_EXAMPLE_WORLD, &spec, &error)) << error;
  auto world = BuildOrDie(spec);
  ASSERT_TRUE(world);
  // Build may have chosen these addresses itself, so they are taken from the world and not written
  // out.
  const std::string alpha = world->FindDomain("alpha.test")->mx.at(0).host;
  const std::string silent = world->FindDomain("silent.test")->mx.at(0).host;
  struct Case {
    std::string address;
    Verdict verdict;
  } cases[] = {
      {"alice@[" + alpha + "]", Verdict::kExist},
      {"nobody@[" + alpha + "]", Verdict::kNotExistSmtp},
      {"alice@" + alpha, Verdict::kExist},
      {"alice@[127.0.0.41]", Verdict::kUnknown},  // nothing listens there
      {"sam@[" + silent + "]", Verdict::kUnknown},
      {"alice@localhost", Verdict::kUnknown},
      {"mia@multi.test", Verdict::kExist},  // the preferred MX is dead, the next one answers
      {"x@broken.test", Verdict::kUnknown},
      {"x@web.test", Verdict::kUnknown},
      {"x@hangup.test", Verdict::kUnknown},
  };
  for (const Case& c : cases) {
    Expectation e = Predict(*world, c.address);
    EXPECT_EQ(e.verdict, c.verdict) << c.address << ": " << e.why;
  }
  // Both addresses are plain kUnknown by verdict; this flag is what sets them apart from the
  // unknowns that come at once.
  EXPECT_TRUE(Predict(*world, "sam@[" + silent + "]").waits_for_timeout);
  EXPECT_TRUE(Predict(*world, "x@blackhole.test").waits_for_timeout);
  PredictOptions only_first;
  // Asking just the first server turns mia from kExist into kUnknown, because the preferred MX of
  // multi.test is not served.
  only_first.only_one_smtp = true;
  EXPECT_EQ(Predict(*world, "mia@multi.test", only_first).verdict, Verdict::kUnknown);
}

TEST(SampleAddresses, MixOfVerdictsAndNothingThatWaits) {
  GenerateOptions o;
  o.domains = 200;
  o.mailboxes = 4;
  std::map<Behaviour, uint32_t> mix = DefaultMix();
  mix[Behaviour::kSilent] = 5;  // these must be left out of the sample
  o.mix = mix;
  auto world = BuildOrDie(GenerateWorld(o));
  ASSERT_TRUE(world);
  auto sample = SampleAddresses(*world, 2000, 5);
  // The sample may fall short of the 2000 asked for, but by fewer than 100.
  EXPECT_GT(sample.size(), 1900u);
  std::map<Verdict, int> counts;
  for (const auto& a : sample) {
    EXPECT_FALSE(a.expected.waits_for_timeout) << a.address;
    // The stored expectation must match a fresh prediction, or a run checked against the sample
    // would be measured by stale answers.
    EXPECT_EQ(Predict(*world, a.address).verdict, a.expected.verdict) << a.address;
    ++counts[a.expected.verdict];
  }
  EXPECT_GT(counts[Verdict::kExist], 600);
  EXPECT_GT(counts[Verdict::kNotExistSmtp], 150);
  EXPECT_GT(counts[Verdict::kNotExistDns], 100);
  EXPECT_GT(counts[Verdict::kUnknown], 100);
  auto again = SampleAddresses(*world, 2000, 5);
  ASSERT_EQ(again.size(), sample.size());
  // Same world, count and seed give the same sample; size, first and last entry stand in for the
  // whole list.
  EXPECT_EQ(again.front().address, sample.front().address);
  EXPECT_EQ(again.back().address, sample.back().address);
  // An empty spec still builds, and sampling it gives an empty list instead of failing. The
  // temporary pointer keeps the world alive until the end of this statement.
  EXPECT_TRUE(SampleAddresses(*BuildOrDie(WorldSpec()), 10, 1).empty());
}

TEST(DemoWorld, SamplesAgreeWithTheWorld) {
  DemoWorld demo = BuiltinDemoWorld();
  auto world = BuildOrDie(demo.spec);
  ASSERT_TRUE(world);
  std::set<Verdict> verdicts;
  std::set<Behaviour> behaviours;
  for (const auto& d : demo.spec.domains) behaviours.insert(d.behaviour);
  for (const DemoAddress& a : demo.addresses) {
    Expectation e = Predict(*world, a.address);
    // The demo states its verdicts by hand, so a change to the world or to Predict shows up as a
    // disagreement here.
    EXPECT_EQ(e.verdict, a.verdict) << a.address << ": " << e.why;
    EXPECT_EQ(e.waits_for_timeout, a.waits_for_timeout) << a.address;
    EXPECT_FALSE(a.why.empty());
    verdicts.insert(a.verdict);
  }
  // A new kind of verdict raises this number and needs a demo address that shows it.
  EXPECT_EQ(verdicts.size(), 5u);  // every verdict is shown
  for (Behaviour b :
       {Behaviour::kMailboxes, Behaviour::kCatchAll, Behaviour::kGreylist, Behaviour::kFullMailbox,
        Behaviour::kBlocklist, Behaviour::kDynamicIp, Behaviour::kSilent,
        Behaviour::kCloseMidDialogue, Behaviour::kAlias, Behaviour::kAddressOnly}) {
    // This asks that the behaviour occurs among the demo domains; it does not ask for a sample
    // address in that domain.
    EXPECT_TRUE(behaviours.count(b)) << BehaviourName(b);
  }
}

}  // namespace
}  // namespace mailsim
