// The C interface: handles, options by name, results handed over once, and
// the end of a verifier with checks still running.
#include "orblib/orblib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

// Two scenarios drive the C functions from creating a verifier to freeing it, against DNS and mail
// servers scripted through the CheckTest fixture. Lines go in with an options object or null and
// come back as ids; each id is later traded for a result object that the caller frees. Handing a
// result over forgets its id, so a later wait or stop with that id reports it as unknown. The
// first test lets its checks finish, while the second keeps DNS silent so that they end by a stop,
// a time-out or the freeing of the verifier.
class CInterfaceTest : public CheckTest {};

TEST_F(CInterfaceTest, ChecksAndHandsEachResultOverOnce) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok a"}});
  orblib_verifier* v = orblib_verifier_new(0);
  ASSERT_NE(v, nullptr);
  orblib_options* options = orblib_options_new();
  EXPECT_EQ(orblib_options_set(options, "sender", "c@options.test"), ORBLIB_OK);
  EXPECT_EQ(orblib_options_set(options, "keep_log", "1"), ORBLIB_OK);
  EXPECT_EQ(orblib_options_set(options, "no_such_option", "1"), ORBLIB_ERR_UNKNOWN_OPTION);
  // A known name with a value out of range is an argument error, not an unknown option. The
  // refused calls leave the sender set above in place, as the MAIL FROM check at the end shows.
  EXPECT_EQ(orblib_options_set(options, "group_size", "101"), ORBLIB_ERR_ARGUMENT);
  EXPECT_EQ(orblib_options_set(options, "keep_log", "maybe"), ORBLIB_ERR_ARGUMENT);
  EXPECT_EQ(orblib_options_set(nullptr, "sender", "x"), ORBLIB_ERR_ARGUMENT);

  const char* lines[] = {"a@x.test", "nobody@x.test", "no address"};
  uint64_t ids[3] = {};
  // The ids are filled in the order of the lines, so ids[2] belongs to "no address"; the loop
  // below relies on that.
  ASSERT_EQ(orblib_submit_all(v, lines, 3, options, ids), ORBLIB_OK);
  orblib_options_free(options);  // the checks keep their own copy

  orblib_result* r = nullptr;
  ASSERT_EQ(orblib_wait_result(v, ids[0], 10000, &r), ORBLIB_OK);
  EXPECT_EQ(orblib_result_id(r), ids[0]);
  EXPECT_EQ(orblib_result_code(r), ORBLIB_EXISTS);
  EXPECT_STREQ(orblib_result_text(r, ORBLIB_EXCHANGER), "127.0.0.1");
  EXPECT_STREQ(orblib_result_text(r, ORBLIB_REPLY), "250 Ok a");
  EXPECT_STREQ(orblib_result_text(r, ORBLIB_REASON), "mailbox_exists");  // the verdict's reason word
  // A field number that does not exist gives an empty string, not null.
  EXPECT_STREQ(orblib_result_text(r, 99), "");
  EXPECT_STREQ(orblib_result_text(r, ORBLIB_SUGGESTION), "");
  EXPECT_EQ(orblib_result_flags(r), 0);
  orblib_result_free(r);
  // Taken: the id is no longer known.
  EXPECT_EQ(orblib_wait_result(v, ids[0], 0, &r), ORBLIB_ERR_UNKNOWN_ID);

  // A set, because the order in which the two remaining results arrive is not fixed.
  std::set<uint64_t> rest;
  while (orblib_next_result(v, 10000, &r) == ORBLIB_OK) {
    rest.insert(orblib_result_id(r));
    const int expected = orblib_result_id(r) == ids[2] ? ORBLIB_BAD_SYNTAX : ORBLIB_NOT_EXIST_SMTP;
    EXPECT_EQ(orblib_result_code(r), expected);
    orblib_result_free(r);
  }
  EXPECT_EQ(rest, (std::set<uint64_t>{ids[1], ids[2]}));
  EXPECT_EQ(orblib_next_result(v, 0, &r), ORBLIB_ERR_IDLE);
  EXPECT_EQ(orblib_pending(v), 0u);
  EXPECT_THAT(Commands(0), testing::HasSubstr("MAIL FROM:<c@options.test>"));
  orblib_verifier_free(v);
  EXPECT_STREQ(orblib_code_name(ORBLIB_NOT_EXIST_DNS), "not_exist_dns");
  EXPECT_STREQ(orblib_code_name(42), "unknown");
  EXPECT_STREQ(orblib_status_text(ORBLIB_ERR_TIMEOUT), "timed out");
}

TEST_F(CInterfaceTest, StopTimeOutAndFreeWithChecksRunning) {
  ServeDns(scripted_dns::SilentScript());
  orblib_verifier* v = orblib_verifier_new(4);
  uint64_t first = 0, second = 0, third = 0;
  ASSERT_EQ(orblib_submit(v, "one@x.test", nullptr, &first), ORBLIB_OK);
  orblib_options* quick = orblib_options_new();
  ASSERT_EQ(orblib_options_set(quick, "timeout_ms", "200"), ORBLIB_OK);
  ASSERT_EQ(orblib_submit(v, "two@y.test", quick, &second), ORBLIB_OK);
  orblib_options_free(quick);
  ASSERT_EQ(orblib_submit(v, "three@z.test", nullptr, &third), ORBLIB_OK);

  orblib_result* r = nullptr;
  // Running out of waiting time ends only the wait: the check goes on and its id stays valid for
  // the stop below.
  EXPECT_EQ(orblib_wait_result(v, first, 50, &r), ORBLIB_ERR_TIMEOUT);
  EXPECT_EQ(orblib_stop(v, first), ORBLIB_OK);
  ASSERT_EQ(orblib_wait_result(v, first, 10000, &r), ORBLIB_OK);
  EXPECT_EQ(orblib_result_flags(r), ORBLIB_STOPPED);
  orblib_result_free(r);
  EXPECT_EQ(orblib_stop(v, first), ORBLIB_ERR_UNKNOWN_ID);

  ASSERT_EQ(orblib_wait_result(v, second, 10000, &r), ORBLIB_OK);
  EXPECT_EQ(orblib_result_flags(r), ORBLIB_TIMED_OUT);
  EXPECT_EQ(orblib_result_code(r), ORBLIB_UNKNOWN);
  orblib_result_free(r);
  // Two results have been taken, so only the third check is left.
  EXPECT_EQ(orblib_pending(v), 1u);
  orblib_verifier_free(v);  // the third still runs: stopped, its result freed
}

}  // namespace
}  // namespace check_test
