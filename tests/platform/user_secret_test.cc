/*
 * Seals secrets with a key kept in a file of the config folder and opens them again. The first
 * seal makes the key file and later seals keep to it, while opening never makes one, so whether a
 * sealed text opens depends on which folder is in force. Each case runs in a folder of its own and
 * so starts without a key.
 */
#include "platform/user_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/config_dir.h"

namespace {

class UserSecret : public testing::Test {
 protected:
  orblib_test::ScopedConfigDir config_;
};

TEST_F(UserSecret, SealsAndOpens) {
  const std::string secret = "pa55 w\x01rd\xff";
  std::string sealed;
  ASSERT_EQ(1, platform::SealForUser(secret.data(), secret.size(), &sealed));
  EXPECT_EQ(secret.size() + platform::kSealOverhead, sealed.size());
  EXPECT_EQ(std::string::npos, sealed.find("pa55"));
  std::string plain;
  ASSERT_EQ(1, platform::OpenForUser(sealed.data(), sealed.size(), &plain));
  EXPECT_EQ(secret, plain);
}

TEST_F(UserSecret, SameSecretSealsDifferentlyEachTime) {
  std::string a, b;
  ASSERT_EQ(1, platform::SealForUser("x", 1, &a));
  ASSERT_EQ(1, platform::SealForUser("x", 1, &b));
  EXPECT_NE(a, b);
}

TEST_F(UserSecret, EmptySecret) {
  std::string sealed, plain = "stale";
  ASSERT_EQ(1, platform::SealForUser("", 0, &sealed));
  ASSERT_EQ(1, platform::OpenForUser(sealed.data(), sealed.size(), &plain));
  EXPECT_EQ("", plain);
}

TEST_F(UserSecret, KeyFileIsPrivateAndMadeOnce) {
  std::string first, second;
  ASSERT_EQ(1, platform::SealForUser("a", 1, &first));
  struct stat st;
  ASSERT_EQ(0, stat(platform::UserKeyFilePath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(32, st.st_size);
  // Compared after the second seal: a key file replaced by a new one would normally have another
  // inode.
  const ino_t inode = st.st_ino;
  ASSERT_EQ(1, platform::SealForUser("b", 1, &second));
  ASSERT_EQ(0, stat(platform::UserKeyFilePath().c_str(), &st));
  EXPECT_EQ(inode, st.st_ino);
}

TEST_F(UserSecret, RacingThreadsAgreeOnOneKey) {
  std::vector<std::string> sealed(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run, and sealed has its
    // full size beforehand so that no element moves.
    threads.emplace_back([&, i] { platform::SealForUser("same", 4, &sealed[i]); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& s : sealed) {
    std::string plain;
    ASSERT_EQ(1, platform::OpenForUser(s.data(), s.size(), &plain));
    EXPECT_EQ("same", plain);
  }
}

TEST_F(UserSecret, RejectsWhatIsNotOurs) {
  std::string sealed, plain;
  ASSERT_EQ(1, platform::SealForUser("secret", 6, &sealed));
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    // Flips the lowest bit of one byte at a time, so a position that the opening call did not
    // check would show up by its index.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_EQ(0, platform::OpenForUser(altered.data(), altered.size(), &plain)) << "byte " << i;
  }
  EXPECT_EQ(0, platform::OpenForUser(sealed.data(), sealed.size() - 1, &plain));
  EXPECT_EQ(0, platform::OpenForUser(sealed.data(), platform::kSealOverhead - 1, &plain));
  EXPECT_EQ(0, platform::OpenForUser("secret", 6, &plain));
  EXPECT_EQ(0, platform::OpenForUser(nullptr, 0, &plain));
}

TEST_F(UserSecret, AnotherUsersKeyCannotOpen) {
  std::string sealed, plain;
  ASSERT_EQ(1, platform::SealForUser("secret", 6, &sealed));
  {
    // Redirects the key file until the end of the block; afterwards the first folder's key is back
    // and opens the text.
    orblib_test::ScopedConfigDir other;  // another key file
    EXPECT_EQ(0, platform::OpenForUser(sealed.data(), sealed.size(), &plain));
    // Opening never makes a key.
    EXPECT_FALSE(std::filesystem::exists(platform::UserKeyFilePath()));
  }
  EXPECT_EQ(1, platform::OpenForUser(sealed.data(), sealed.size(), &plain));
}

TEST_F(UserSecret, DamagedKeyFileIsNeverReplaced) {
  {
    std::ofstream out(platform::UserKeyFilePath(), std::ios::binary);
    // Five bytes instead of 32: a new key could not open what an older one sealed, so sealing must
    // fail and leave the file as it is.
    out << "short";
  }
  std::string sealed;
  EXPECT_EQ(0, platform::SealForUser("x", 1, &sealed));
  EXPECT_TRUE(sealed.empty());
  struct stat st;
  ASSERT_EQ(0, stat(platform::UserKeyFilePath().c_str(), &st));
  EXPECT_EQ(5, st.st_size);
}

}  // namespace
