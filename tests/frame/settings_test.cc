/*
 * Follows the settings between CM_settings and the library's key in the store: defaults, saving,
 * loading, limits on stored values, and the protected password. Store writes raw bytes of a chosen
 * type, so tests can plant values that SaveConfig would not produce, while Stored and StoredNames
 * look at the result without going through CM_settings. Loading works as an overlay: a missing or
 * refused value leaves its field as it was, which is why several tests fill a field with a marker
 * first. The config directory also decides which user key seals the password, so switching
 * directories switches both.
 */
#include "orblib/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "frame/registry_keys.h"
#include "platform/reg_text.h"
#include "platform/registry.h"
#include "platform/user_secret.h"
#include "tests/support/case_name.h"
#include "tests/support/config_dir.h"

namespace {

using platform::kRegBinary;
using platform::kRegDword;
using platform::kRegOk;
using platform::kRegSz;

// Sets a text field and clears what follows, so fields compare byte by byte.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  // snprintf leaves the bytes behind its NUL alone. Without the clearing, "" written over
  // "one.one.one.one" would keep "ne.one.one.one" behind the NUL, and memcmp would see a
  // difference.
  memset(field, 0, N);
  snprintf(field, N, "%s", text);
}

class Settings : public testing::Test {
 protected:
  orblib_test::ScopedConfigDir config_;

  void Store(const char* name, uint32_t type, const std::string& bytes) {
    platform::ScopedRegKey key;
    ASSERT_EQ(kRegOk, platform::RegCreateKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()));
    ASSERT_EQ(kRegOk, platform::RegSetValue(key.get(), name, type, bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  // The NUL is part of the stored size, so "German" takes 7 bytes.
  void StoreText(const char* name, const std::string& text) { Store(name, kRegSz, text + '\0'); }
  void StoreNumber(const char* name, int32_t value) {
    Store(name, kRegDword, std::string(reinterpret_cast<const char*>(&value), 4));
  }
  // The stored value with its type, or false when missing.
  bool Stored(const char* name, uint32_t* type, std::string* bytes) {
    platform::ScopedRegKey key;
    if (platform::RegOpenKey(nullptr, kLibraryKeyPath, platform::kKeyRead, key.receive()) != kRegOk) return false;
    // The first query passes no buffer and yields only type and size; the second fetches the bytes
    // into a string resized to fit.
    uint32_t size = 0;
    if (platform::RegQueryValue(key.get(), name, type, nullptr, &size) != kRegOk) return false;
    bytes->resize(size);
    return platform::RegQueryValue(key.get(), name, nullptr, bytes->data(), &size) == kRegOk;
  }
  std::vector<std::string> StoredNames() {
    // Parses the store file itself, so the names are those really written to disk. A missing key
    // gives an empty list.
    platform::RegStoreData data = platform::ParseRegStore(config_.ReadStore());
    std::vector<std::string> names;
    if (platform::RegKeyData* key = data.FindKey(kLibraryKeyPath)) {
      for (const auto& v : key->values) names.push_back(v.name);
    }
    return names;
  }
};

TEST_F(Settings, DefaultsOfEveryField) {
  const CM_settings s;
  // Names are paired with values so that a mismatch shows which field is wrong. Both lists must
  // keep the same order, as the vectors are compared element by element.
  const std::vector<std::pair<const char*, int32_t>> numbers = {
      {"Threads", s.Threads},
      {"Timeout", s.Timeout},
      {"CompleteBeep", s.CompleteBeep},
      {"LogsOff", s.LogsOff},
      {"RasAutoPause", s.RasAutoPause},
      {"DirectDelivery", s.DirectDelivery},
      {"DontUseCache", s.DontUseCache},
      {"SetDns", s.SetDns},
      {"DetectDomain", s.DetectDomain},
      {"OnlyOneSmtp", s.OnlyOneSmtp},
      {"UseVrfy", s.UseVrfy},
      {"MultipleCheck", s.MultipleCheck},
      {"MultipleEmails", s.MultipleEmails},
      {"DoRset", s.DoRset},
      {"UseSocks5", s.UseSocks5},
      {"Socks5Port", s.Socks5Port},
      {"Socks5Auth", s.Socks5Auth},
      {"UseSocks5ExternalIP", s.UseSocks5ExternalIP},
      {"UseMapping", s.UseMapping}};
  const std::vector<std::pair<const char*, int32_t>> expected = {
      {"Threads", 10},       {"Timeout", 3},        {"CompleteBeep", 1},  {"LogsOff", 0},
      {"RasAutoPause", 0},   {"DirectDelivery", 0}, {"DontUseCache", 0},  {"SetDns", 0},
      {"DetectDomain", 0},   {"OnlyOneSmtp", 0},    {"UseVrfy", 0},       {"MultipleCheck", 1},
      {"MultipleEmails", 10}, {"DoRset", 1},        {"UseSocks5", 0},     {"Socks5Port", 1080},
      {"Socks5Auth", 0},     {"UseSocks5ExternalIP", 0}, {"UseMapping", 0}};
  EXPECT_EQ(expected, numbers);
  EXPECT_STREQ("dns.google", s.PrimaryDNS);
  EXPECT_STREQ("one.one.one.one", s.SecondaryDNS);
  EXPECT_STREQ("verify@example.com", s.YourEmail);
  for (const char* text : {s.YourDomain, s.Socks5Addr, s.Socks5Login, s.Socks5Password, s.Socks5ExternalIP, s.CmdDivider}) {
    EXPECT_STREQ("", text);
  }
  // The length limits tested below rest on these sizes: 300 bytes for a long text, and two
  // characters plus the NUL for CmdDivider.
  EXPECT_EQ(300u, sizeof s.PrimaryDNS);
  EXPECT_EQ(3u, sizeof s.CmdDivider);
}

TEST_F(Settings, NoKeyLeavesDefaultsAndCreatesNothing) {
  CM_settings s;
  s.LoadConfig();
  const CM_settings defaults;
  // Compares the bytes behind each NUL as well, so two default objects must be identical
  // throughout, not just equal as texts.
  EXPECT_EQ(0, memcmp(&defaults, &s, sizeof s));
  // LoadConfig only opens the key, whereas LoadParamFromRegistry creates it when it is missing.
  EXPECT_FALSE(std::filesystem::exists(config_.StoreFile()));
}

TEST_F(Settings, SaveCreatesTheKeyWith27ValuesWithoutCmdDivider) {
  CM_settings s;
  // A non-empty divider, so its absence from the store cannot be put down to an empty field being
  // skipped.
  snprintf(s.CmdDivider, sizeof s.CmdDivider, "%s", " ");
  s.SaveConfig();
  const std::vector<std::string> names = StoredNames();
  // 19 numbers and 8 texts, the password among them; CmdDivider would be the 28th.
  EXPECT_EQ(27u, names.size());
  for (const std::string& n : names) EXPECT_NE("CmdDivider", n);
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Stored("Timeout", &type, &bytes));
  EXPECT_EQ(kRegDword, type);
  // The number 3 as four bytes, lowest first.
  EXPECT_EQ(std::string("\x03\x00\x00\x00", 4), bytes);
  ASSERT_TRUE(Stored("PrimaryDNS", &type, &bytes));
  EXPECT_EQ(kRegSz, type);
  EXPECT_EQ(std::string("dns.google\0", 11), bytes);
  ASSERT_TRUE(Stored("Socks5Password", &type, &bytes));
  // Binary even here, where the password is the empty default.
  EXPECT_EQ(kRegBinary, type);
  struct stat st;
  ASSERT_EQ(0, stat(config_.StoreFile().c_str(), &st));
  // The mask drops the file type bits; what remains must let the owner alone read and write.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Settings, SaveThenLoadRoundTripsEveryField) {
  CM_settings s;
  // Neither saving nor loading checks ranges: -1 threads and port 70000 must come back unchanged.
  s.Threads = -1;
  s.Timeout = 0;
  s.Socks5Port = 70000;
  s.UseMapping = 0x7fffffff;
  SetText(s.PrimaryDNS, "127.0.0.1:5353");
  SetText(s.SecondaryDNS, "");
  SetText(s.YourDomain, "mail.example.org");
  // Quotes, a backslash and a byte above 0x7f have to survive the store's text format.
  SetText(s.Socks5Login, "user \"quoted\" \\ \xe9");
  SetText(s.Socks5Password, "p\xe4ss word");
  s.SaveConfig();
  CM_settings loaded;
  // The final memcmp covers these bytes too, so loading an empty text has to zero the rest of the
  // field, not just put a NUL at index 0.
  memset(loaded.SecondaryDNS, 'Q', 10);  // an empty text must replace it
  loaded.LoadConfig();
  EXPECT_EQ(0, memcmp(&s, &loaded, sizeof s));
}

TEST_F(Settings, StoredTimeoutZeroIsLoadedMissingKeepsThree) {
  // Zero is a real value here and must not be taken for "not stored".
  StoreNumber("Timeout", 0);
  CM_settings s;
  s.LoadConfig();
  EXPECT_EQ(0, s.Timeout);
  // Switches to a fresh store, so the Timeout of 0 saved above is out of reach and the default 3
  // has to show.
  orblib_test::ScopedConfigDir empty;
  StoreNumber("Threads", 4);
  CM_settings t;
  t.LoadConfig();
  EXPECT_EQ(3, t.Timeout);
  EXPECT_EQ(4, t.Threads);
}

// A raw stored value and the number that must result once its bytes are laid over 0x11223344.
struct NumberCase {
  const char* what;
  uint32_t type;
  std::string bytes;
  int32_t expected;  // MultipleEmails, default 10 = 0x0000000a
};

// What a failure shows of the case.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.what; }

class NumbersOfAnyType : public Settings, public testing::WithParamInterface<NumberCase> {};

TEST_P(NumbersOfAnyType, AreTakenByteForByte) {
  Store("MultipleEmails", GetParam().type, GetParam().bytes);
  CM_settings s;
  // In memory this is 44 33 22 11, lowest byte first. Stored bytes replace it from the front: ff
  // ee gives ff ee 22 11, which is 0x1122eeff. An empty value or one longer than four bytes
  // changes nothing.
  s.MultipleEmails = 0x11223344;
  s.LoadConfig();
  EXPECT_EQ(GetParam().expected, s.MultipleEmails) << GetParam().what;
}

// Size decides, not type. A text is not parsed as digits either: "7" with its NUL is 37 00 and
// gives 0x11220037.
INSTANTIATE_TEST_SUITE_P(
    Values, NumbersOfAnyType,
    testing::Values(NumberCase{"dword", kRegDword, std::string("\x05\x00\x00\x00", 4), 5},
                    NumberCase{"negative", kRegDword, std::string("\xff\xff\xff\xff", 4), -1},
                    NumberCase{"one byte", kRegBinary, std::string("\x01", 1), 0x11223301},
                    NumberCase{"two bytes", kRegBinary, std::string("\xff\xee", 2), 0x1122eeff},
                    NumberCase{"text of two", kRegSz, std::string("7\0", 2), 0x11220037},
                    NumberCase{"text of four", kRegSz, std::string("123\0", 4), 0x00333231},
                    NumberCase{"nothing", kRegBinary, std::string(), 0x11223344},
                    NumberCase{"five bytes", kRegBinary, std::string("\x01\x02\x03\x04\x05", 5), 0x11223344},
                    NumberCase{"qword", platform::kRegQword, std::string(8, '\x01'), 0x11223344}),
    [](const testing::TestParamInfo<NumberCase>& p) { return orblib_test::CaseName(p.param.what); });

// Length counts characters without the NUL; `loaded` tells whether the stored text must replace
// the default.
struct TextCase {
  const char* name;
  size_t length;
  bool loaded;
};

// What a failure shows of the case.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name << " of " << c.length; }

class TextLimits : public Settings, public testing::WithParamInterface<TextCase> {};

// A 300-byte field takes at most 298 stored bytes, so 297 characters and the NUL pass and 298
// characters do not. CmdDivider takes its full 3 bytes, which is two characters and the NUL. A
// longer text is dropped whole, never shortened.
TEST_P(TextLimits, LongerThanTheLimitCountsAsMissing) {
  const std::string text(GetParam().length, 'a');
  StoreText(GetParam().name, text);
  CM_settings s;
  const CM_settings before;
  s.LoadConfig();
  // Names without a branch of their own fall through to YourDomain, so a new field in the table
  // needs a branch here.
  const char* field = strcmp(GetParam().name, "CmdDivider") == 0 ? s.CmdDivider
                      : strcmp(GetParam().name, "PrimaryDNS") == 0 ? s.PrimaryDNS
                      : strcmp(GetParam().name, "Socks5Password") == 0 ? s.Socks5Password
                                                                       : s.YourDomain;
  // Of the fields in the table, only PrimaryDNS has a default that is not empty. That is also why
  // its case of length 0 matters: the stored empty text must replace "dns.google".
  const char* old = strcmp(GetParam().name, "PrimaryDNS") == 0 ? before.PrimaryDNS : "";
  EXPECT_EQ(GetParam().loaded ? text : std::string(old), std::string(field));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, TextLimits,
    testing::Values(TextCase{"PrimaryDNS", 297, true}, TextCase{"PrimaryDNS", 298, false},
                    TextCase{"PrimaryDNS", 5000, false}, TextCase{"PrimaryDNS", 0, true},
                    TextCase{"YourDomain", 297, true}, TextCase{"YourDomain", 299, false},
                    TextCase{"Socks5Password", 297, true}, TextCase{"Socks5Password", 298, false},
                    TextCase{"CmdDivider", 1, true}, TextCase{"CmdDivider", 2, true},
                    TextCase{"CmdDivider", 3, false}),
    [](const testing::TestParamInfo<TextCase>& p) {
      // GoogleTest requires a unique name for each case, and field names repeat in the table, so
      // length and outcome are added.
      return orblib_test::CaseName(std::string(p.param.name) + " " + std::to_string(p.param.length) +
                                   (p.param.loaded ? " loaded" : " missing"));
    });

TEST_F(Settings, TextWithoutNulIsStillTerminated) {
  // 298 bytes just meet the limit, and the terminator goes to index 298, still inside the field.
  Store("YourDomain", platform::kRegBinary, std::string(298, 'd'));
  // Three bytes fill the whole field, so the last one gives way to the NUL and "ab" remains.
  Store("CmdDivider", platform::kRegBinary, "abc");
  CM_settings s;
  s.LoadConfig();
  EXPECT_EQ(std::string(298, 'd'), s.YourDomain);
  EXPECT_STREQ("ab", s.CmdDivider);
}

TEST_F(Settings, CmdDividerIsReadButNeverWritten) {
  StoreText("CmdDivider", " ");
  CM_settings s;
  s.LoadConfig();
  EXPECT_STREQ(" ", s.CmdDivider);
  // Saving with a different divider in memory must neither overwrite nor delete the stored one.
  snprintf(s.CmdDivider, sizeof s.CmdDivider, "%s", "::");
  s.SaveConfig();
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Stored("CmdDivider", &type, &bytes));
  EXPECT_EQ(std::string(" \0", 2), bytes);  // as somebody put it there
}

TEST_F(Settings, CopyFromKeepsCmdDividerAssignmentTakesIt) {
  CM_settings source;
  source.Timeout = 17;
  snprintf(source.YourEmail, sizeof source.YourEmail, "%s", "me@example.net");
  snprintf(source.CmdDivider, sizeof source.CmdDivider, "%s", " ");
  CM_settings copied;
  // A marker that differs from the source, so a copied divider would show.
  snprintf(copied.CmdDivider, sizeof copied.CmdDivider, "%s", "::");
  copied.CopyFrom(&source);
  EXPECT_EQ(17, copied.Timeout);
  EXPECT_STREQ("me@example.net", copied.YourEmail);
  EXPECT_STREQ("::", copied.CmdDivider);
  CM_settings assigned;
  snprintf(assigned.CmdDivider, sizeof assigned.CmdDivider, "%s", "::");
  assigned = source;
  EXPECT_STREQ(" ", assigned.CmdDivider);
  // Assignment takes the whole object, byte for byte, including the divider that CopyFrom leaves
  // out.
  EXPECT_EQ(0, memcmp(&assigned, &source, sizeof source));
  copied.CopyFrom(nullptr);  // refused, nothing changes
  EXPECT_EQ(17, copied.Timeout);
}

TEST_F(Settings, LoadParamReadsLangNameWhateverTheName) {
  StoreText("LangName", "German");
  StoreText("Other", "Dutch");
  // The name argument does not choose the value: "Other" has its own text, "Dutch", yet the answer
  // is "German" from LangName.
  for (const char* name : {"LangName", "Other", "", "anything"}) {
    char buffer[100] = "";
    uint32_t length = 0;
    CM_settings s;
    EXPECT_EQ(1, s.LoadParamFromRegistry(name, buffer, &length)) << name;
    EXPECT_STREQ("German", buffer);
    // The length is in stored bytes, so six letters and the NUL make 7.
    EXPECT_EQ(7u, length);
  }
  char buffer[100];
  // The length pointer may be null, both here on success and on failure in the next test.
  EXPECT_EQ(1, CM_settings().LoadParamFromRegistry("x", buffer, nullptr));
}

TEST_F(Settings, LoadParamWithoutValue) {
  char buffer[100] = "stale";
  // Starts at a value other than zero, so the 0 below shows that a failed read resets it.
  uint32_t length = 55;
  CM_settings s;
  EXPECT_EQ(0, s.LoadParamFromRegistry("LangName", buffer, &length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0, s.LoadParamFromRegistry("LangName", buffer, nullptr));
  // The key is created by the attempt.
  platform::ScopedRegKey key;
  EXPECT_EQ(kRegOk, platform::RegOpenKey(nullptr, kLibraryKeyPath, platform::kKeyRead, key.receive()));
  StoreText("LangName", std::string(100, 'x'));  // 101 bytes: too long
  EXPECT_EQ(0, s.LoadParamFromRegistry("LangName", buffer, &length));
  EXPECT_EQ(0u, length);
}

// The method is told no buffer size, so callers must provide 100 bytes, the most it fills. A
// stored value of exactly 100 bytes is accepted, but its last byte becomes the NUL: the length
// says 100 while the text has 99 characters.
TEST_F(Settings, LoadParamOfAFullAreaWithoutNulStaysInTheBuffer) {
  Store("LangName", kRegBinary, std::string(100, 'x'));
  char buffer[101];
  // Index 100 lies just past the area the method may use; the 'Z' there must survive.
  memset(buffer, 'Z', sizeof buffer);
  uint32_t length = 0;
  EXPECT_EQ(1, CM_settings().LoadParamFromRegistry("LangName", buffer, &length));
  EXPECT_EQ(100u, length);
  EXPECT_EQ(std::string(99, 'x'), buffer);
  EXPECT_EQ('Z', buffer[100]);
}

TEST_F(Settings, SaveParamThenLoadParam) {
  CM_settings s;
  EXPECT_EQ(1, s.SaveParamToRegistry("LangName", "German"));
  char buffer[100];
  uint32_t length = 0;
  EXPECT_EQ(1, s.LoadParamFromRegistry("LangName", buffer, &length));
  EXPECT_STREQ("German", buffer);
  EXPECT_EQ(7u, length);
  // Saving honours the name it is given, unlike loading, so the value is looked up directly in the
  // store.
  EXPECT_EQ(1, s.SaveParamToRegistry("Custom", "value"));
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Stored("Custom", &type, &bytes));
  EXPECT_EQ(kRegSz, type);
  EXPECT_EQ(std::string("value\0", 6), bytes);
}

TEST_F(Settings, ParamCallsFailWhenTheStoreCannotBeWritten) {
  // A store folder below a plain file can never be made.
  config_.WriteStore("x");
  setenv("ORBLIB_CONFIG_DIR", (config_.StoreFile() + "/sub").c_str(), 1);
  CM_settings s;
  char buffer[100];
  uint32_t length = 9;
  EXPECT_EQ(0, s.SaveParamToRegistry("LangName", "German"));  // the write failed, and says so
  EXPECT_EQ(0, s.LoadParamFromRegistry("LangName", buffer, &length));
  EXPECT_EQ(0u, length);
  s.SaveConfig();  // reports nothing, never crashes
  // Points back to the fixture's own folder before the fixture is torn down.
  setenv("ORBLIB_CONFIG_DIR", config_.path().c_str(), 1);
}

TEST_F(Settings, PasswordNeverInClear) {
  CM_settings s;
  snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "Tr0ub4dor&3");
  s.Socks5Auth = 1;
  s.SaveConfig();
  const std::string file = config_.ReadStore();
  EXPECT_EQ(std::string::npos, file.find("Tr0ub4dor")) << file;
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Stored("Socks5Password", &type, &bytes));
  EXPECT_EQ(kRegBinary, type);
  // The file may write binary data in another notation, where a search for the plain letters finds
  // nothing, so the decoded bytes are searched as well.
  EXPECT_EQ(std::string::npos, bytes.find("Tr0ub4dor"));
  struct stat st;
  // The save has created the key file, which needs the same owner-only mode as the store.
  ASSERT_EQ(0, stat(platform::UserKeyFilePath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  CM_settings loaded;
  loaded.LoadConfig();
  EXPECT_STREQ("Tr0ub4dor&3", loaded.Socks5Password);
}

TEST_F(Settings, PlainPasswordStoredEarlierIsAcceptedThenProtected) {
  // A password kept as plain text is told apart from a sealed one on loading. The next save
  // replaces it with a binary, sealed value, and no copy in clear may stay in the store.
  StoreText("Socks5Password", "old-plain");
  CM_settings s;
  s.LoadConfig();
  EXPECT_STREQ("old-plain", s.Socks5Password);
  s.SaveConfig();
  EXPECT_EQ(std::string::npos, config_.ReadStore().find("old-plain"));
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Stored("Socks5Password", &type, &bytes));
  EXPECT_EQ(kRegBinary, type);
  CM_settings again;
  again.LoadConfig();
  EXPECT_STREQ("old-plain", again.Socks5Password);
}

TEST_F(Settings, DamagedProtectedPasswordIsMissing) {
  CM_settings s;
  snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "secret");
  s.SaveConfig();
  uint32_t type = 0;
  std::string sealed;
  ASSERT_TRUE(Stored("Socks5Password", &type, &sealed));
  // Flipping one bit of the last byte is enough: the whole value must be refused, not opened to a
  // slightly different password.
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  Store("Socks5Password", kRegBinary, sealed);
  CM_settings loaded;
  // The marker separates "missing", which keeps the field, from a load that put an empty text
  // there.
  snprintf(loaded.Socks5Password, sizeof loaded.Socks5Password, "%s", "kept");
  loaded.LoadConfig();
  EXPECT_STREQ("kept", loaded.Socks5Password);
  // Sealed by another user's key: missing as well.
  std::string foreign;
  {
    // While `other` lives, sealing uses that folder's key. The block must end before Store runs,
    // so that the foreign value lands in the first store, whose key cannot open it.
    orblib_test::ScopedConfigDir other;
    ASSERT_EQ(1, platform::SealForUser("secret", 6, &foreign));
  }
  Store("Socks5Password", kRegBinary, foreign);
  loaded.LoadConfig();
  EXPECT_STREQ("kept", loaded.Socks5Password);
}

TEST_F(Settings, ProtectedPasswordOverTheLimitIsMissing) {
  std::string sealed;
  // The limit applies to the password after opening, without a NUL: 298 characters are refused and
  // 297 accepted, as for the plain texts.
  const std::string long_password(298, 'p');
  ASSERT_EQ(1, platform::SealForUser(long_password.data(), long_password.size(), &sealed));
  Store("Socks5Password", kRegBinary, sealed);
  CM_settings s;
  s.LoadConfig();
  EXPECT_STREQ("", s.Socks5Password);
  const std::string fits(297, 'p');
  ASSERT_EQ(1, platform::SealForUser(fits.data(), fits.size(), &sealed));
  Store("Socks5Password", kRegBinary, sealed);
  s.LoadConfig();
  EXPECT_EQ(fits, s.Socks5Password);
}

TEST_F(Settings, WithoutAKeyThePasswordIsNotWrittenAtAll) {
  // An old password stored in clear, from before protection.
  Store("Socks5Password", kRegSz, std::string("oldsecret") + '\0');
  // A damaged key file is never replaced, so nothing can be protected.
  {
    // The inner block closes the stream, so the damaged key is on disk before SaveConfig looks for
    // it.
    std::ofstream out(platform::UserKeyFilePath(), std::ios::binary);
    out << "bad";
  }
  CM_settings s;
  snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "hunter2");
  s.SaveConfig();
  EXPECT_EQ(std::string::npos, config_.ReadStore().find("hunter2"));
  EXPECT_EQ(std::string::npos, config_.ReadStore().find("oldsecret"));
  // One less than the usual 27: the password value is removed altogether, because leaving the old
  // one would keep a clear password in the store.
  EXPECT_EQ(26u, StoredNames().size());
}

TEST_F(Settings, FieldFilledToTheBrimIsSavedWithItsNul) {
  CM_settings s;
  memset(s.YourDomain, 'z', sizeof s.YourDomain);  // no NUL at all
  s.SaveConfig();
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Stored("YourDomain", &type, &bytes));
  // Saving reads no further than the field's 300 bytes and adds the NUL itself, which makes 301
  // stored bytes.
  EXPECT_EQ(std::string(300, 'z') + '\0', bytes);
  CM_settings loaded;
  loaded.LoadConfig();  // 300 characters: over the limit, so missing
  EXPECT_STREQ("", loaded.YourDomain);
}

TEST_F(Settings, EveryCutOfASavedStoreLoadsSafely) {
  CM_settings saved;
  saved.Timeout = 11;
  saved.Threads = 22;
  snprintf(saved.PrimaryDNS, sizeof saved.PrimaryDNS, "%s", "10.1.2.3");
  snprintf(saved.Socks5Password, sizeof saved.Socks5Password, "%s", "pw");
  saved.SaveConfig();
  // Taken once before the loop, because each round overwrites the store file. The key file is not
  // touched, so a sealed password that is still complete can be opened.
  const std::string full = config_.ReadStore();
  const CM_settings defaults;
  for (size_t cut = 0; cut <= full.size(); cut += 7) {
    config_.WriteStore(full.substr(0, cut));
    CM_settings s;
    s.LoadConfig();
    // A value cut in the middle must count as missing, not as a smaller number or a shorter text,
    // so only the default or the saved value may appear.
    EXPECT_TRUE(s.Timeout == 3 || s.Timeout == 11) << cut;
    EXPECT_TRUE(s.Threads == 10 || s.Threads == 22) << cut;
    EXPECT_TRUE(strcmp(s.PrimaryDNS, "dns.google") == 0 || strcmp(s.PrimaryDNS, "10.1.2.3") == 0) << cut;
    EXPECT_TRUE(strcmp(s.Socks5Password, "") == 0 || strcmp(s.Socks5Password, "pw") == 0) << cut;
  }
  // Bytes that are not text, broken headers and a number without hex digits: nothing here may
  // reach a field, so the object must equal the defaults byte for byte.
  config_.WriteStore("\xff\xfe garbage\n[[[\n\"Timeout\"=dword:zz\n");
  CM_settings g;
  g.LoadConfig();
  EXPECT_EQ(0, memcmp(&defaults, &g, sizeof g));
}

}  // namespace
