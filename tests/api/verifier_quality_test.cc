// The address quality flags of orblib::Verifier's results: the list flags on
// every result with an address, a typo suggestion only when DNS said the
// domain has no mail exchanger, none for a line without an address.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "orblib/verifier.h"
#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

class VerifierQualityTest : public CheckTest {};

TEST_F(VerifierQualityTest, FlagsOfAnAnsweredCheckWithoutASuggestion) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"info+x@gmial.com", "250 Ok"}});
  orblib::Verifier verifier;
  orblib::Result r = verifier.Check("Info+x@gmial.com").get();
  EXPECT_EQ(r.code, orblib::Code::kExists);
  EXPECT_TRUE(r.quality.role);
  EXPECT_TRUE(r.quality.disposable);  // gmial.com is on the built-in disposable list
  EXPECT_FALSE(r.quality.free_provider);
  EXPECT_EQ(r.quality.suggestion, "");  // it has an exchanger: a real domain

  orblib::Result none = verifier.Check("no address here").get();
  EXPECT_EQ(none.code, orblib::Code::kBadSyntax);
  EXPECT_FALSE(none.quality.role || none.quality.disposable || none.quality.free_provider);
}

TEST_F(VerifierQualityTest, ADomainWithoutMailExchangerGetsASuggestion) {
  ServeDns(scripted_dns::RcodeScript(3));  // NXDOMAIN for every name
  orblib::Verifier verifier;
  orblib::Result r = verifier.Check("anna@gmal.com").get();
  EXPECT_EQ(r.code, orblib::Code::kNotExistDns);
  EXPECT_EQ(r.quality.suggestion, "anna@gmail.com");
  EXPECT_FALSE(r.quality.free_provider);
  orblib::Result real = verifier.Check("anna@gmail.com").get();
  EXPECT_TRUE(real.quality.free_provider);
  EXPECT_EQ(real.quality.suggestion, "");  // a well-known domain is never corrected
}

}  // namespace
}  // namespace check_test
