// SCRAM conversation against RFC 7677's SCRAM-SHA-256 vector and a SCRAM-SHA-512 vector computed
// independently (Python hashlib/hmac), plus the refusals the broker's answers can cause.
#include "mqtt/scram.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vask::mqtt {
namespace {

using scram::Conversation;
using scram::Hash;

// RFC 7677 section 3.
constexpr const char* kServerFirst256 =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr const char* kClientFinal256 =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal256 = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// user "vask-service", password "s3cr3t-pass", client nonce "fyko+d2lbbFgONRv9qkxdawL".
constexpr const char* kPassword = "s3cr3t-pass";
// A fixed client nonce makes the proof and the server signature reproducible; an auther built
// without this argument draws a random one, and no precomputed vector would match it.
constexpr const char* kNonce512 = "fyko+d2lbbFgONRv9qkxdawL";
// The broker's nonce must begin with the client's and add something of its own: here kNonce512
// followed by "3rfcNHYJY1ZVvWVs7j".
constexpr const char* kServerFirst512 = "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";
constexpr const char* kClientFinal512 =
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=KsZozLV8TpqpbEA4qDa88e+Mkcnh7w9w7+O4TzenqPQRgY/"
    "uDMfZgpyBjaJa/NiZFTpdSIQf+Fk8W/t8gtwu0g==";
// Valid only for the exchange of kPassword, kNonce512 and kServerFirst512 together; changing one
// of them means computing both 512 vectors again.
constexpr const char* kServerFinal512 =
    "v=oTPGRlNFLUng/RYH4N0h6+4jezJM0uahwqPkFkz1zDqj09nXtSVk7fU052z104QpUGDul9qXZPFkg62W/0K1Vw==";

// Wraps a SCRAM message as the broker's AUTH. Callers keep the string behind `data` alive for as
// long as they use the packet.
AuthPacket authWith(std::string_view data) {
  AuthPacket a;
  a.reasonCode = rc::ContinueAuthentication;
  a.properties.authenticationMethod = kSCRAMMethod;
  a.properties.authenticationData = data;
  return a;
}

// Drives Conversation directly, because the RFC vector is SHA-256 while the auther answers with
// SCRAM-SHA-512.
TEST(ScramConversation, RFC7677Sha256Vector) {
  auto c = Conversation::start(Hash::SHA256, "user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->clientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final = c->step(kServerFirst256);
  ASSERT_TRUE(final.has_value()) << final.error().text();
  EXPECT_EQ(*final, kClientFinal256);
  // Has to follow step(): the expected signature depends on the salt, iteration count and combined
  // nonce that came in the server-first message.
  EXPECT_TRUE(c->verifyServerFinal(kServerFinal256).has_value());
}

TEST(ScramAuther, Sha512ExchangeAsTheBrokerRunsIt) {
  auto a = scramAuther::newSCRAMAuther("vask-service", kPassword, kNonce512);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // The first dereference unwraps the result, the second the pointer inside it.
  auto& auther = **a;
  EXPECT_EQ(auther.clientFirst(), std::string("n,,n=vask-service,r=") + kNonce512);

  auto in = authWith(kServerFirst512);
  auto reply = auther.Authenticate(&in);
  EXPECT_EQ(reply.reasonCode, rc::ContinueAuthentication);
  EXPECT_EQ(reply.method, "SCRAM-SHA-512");
  EXPECT_EQ(reply.data, kClientFinal512);
  // Authenticate returns a reply whether it succeeded or not, so err() is where a failure shows.
  EXPECT_FALSE(auther.err().has_value());

  EXPECT_TRUE(auther.verifyServerFinal(kServerFinal512).has_value());
  EXPECT_FALSE(auther.err().has_value());
}

TEST(ScramAuther, ServerFirstRefusals) {
  struct Case {
    const char* name;
    std::string serverFirst;
    std::string want;  // the kept error's text
  };
  // Where a case is meant to fail on a later attribute, one "x" after kNonce512 serves as the
  // shortest server part, so the nonce check passes first. 4095 sits one below the minimum.
  // 4000000000 does not fit a signed 32-bit integer, and the error must still print it unchanged.
  Case cases[] = {
      {"missing data", "", "scram: malformed server-first message"},
      {"nonce does not extend ours", "r=XXXX+d2lbbFgONRv9qkxdawLabc,s=QSXCR+Q6sek8bf92,i=4096",
       "scram: server nonce does not extend the client nonce"},
      {"nonce equal to ours (no server part)", std::string("r=") + kNonce512 + ",s=QSXCR+Q6sek8bf92,i=4096",
       "scram: server nonce does not extend the client nonce"},
      {"iteration count 1000", std::string("r=") + kNonce512 + "x,s=QSXCR+Q6sek8bf92,i=1000",
       "scram: iteration count 1000 is below the minimum 4096"},
      {"iteration count 4095", std::string("r=") + kNonce512 + "x,s=QSXCR+Q6sek8bf92,i=4095",
       "scram: iteration count 4095 is below the minimum 4096"},
      {"iteration count that would stall the connect",
       std::string("r=") + kNonce512 + "x,s=QSXCR+Q6sek8bf92,i=4000000000",
       "scram: iteration count 4000000000 is above the maximum 1000000"},
      {"iteration count not a number", std::string("r=") + kNonce512 + "x,s=QSXCR+Q6sek8bf92,i=4k",
       "scram: malformed iteration count in server-first message"},
      {"mandatory extension", std::string("m=ext,r=") + kNonce512 + "x,s=QSXCR+Q6sek8bf92,i=4096",
       "scram: server-first message carries an unsupported mandatory extension"},
      {"salt not Base64", std::string("r=") + kNonce512 + "x,s=QSX*,i=4096",
       "scram: malformed salt in server-first message"},
      {"attributes out of order", std::string("s=QSXCR+Q6sek8bf92,r=") + kNonce512 + "x,i=4096",
       "scram: malformed server-first message"},
      {"iteration count missing", std::string("r=") + kNonce512 + "x,s=QSXCR+Q6sek8bf92",
       "scram: malformed server-first message"},
  };
  for (const auto& c : cases) {
    // A new auther for each case, since the first error is kept and would hide those of later
    // cases.
    auto a = scramAuther::newSCRAMAuther("vask-service", kPassword, kNonce512);
    ASSERT_TRUE(a.has_value());
    auto in = authWith(c.serverFirst);
    // The empty string stands for no packet at all: a null pointer must be refused like malformed
    // data.
    auto reply = (*a)->Authenticate(c.serverFirst.empty() ? nullptr : &in);
    // The broker still gets an AUTH, with empty data, so that it refuses the connect itself.
    EXPECT_EQ(reply.reasonCode, rc::ContinueAuthentication) << c.name;
    EXPECT_EQ(reply.method, "SCRAM-SHA-512") << c.name;
    EXPECT_EQ(reply.data, "") << c.name;
    auto e = (*a)->err();
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->text(), c.want) << c.name;
    // And a server-final cannot make up for it.
    EXPECT_FALSE((*a)->verifyServerFinal(kServerFinal512).has_value()) << c.name;
  }
}

TEST(ScramAuther, ServerFinalRefusals) {
  struct Case {
    const char* name;
    std::string serverFinal;
    std::string want;
  };
  std::string flipped = kServerFinal512;
  // Index 5 is the fourth Base64 character after "v=". Here 'G' becomes 'A', so the text keeps its
  // length and still decodes; the refusal therefore comes from comparing signatures, not from
  // decoding.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  // The SHA-256 signature is well-formed Base64 but decodes to 32 bytes where SHA-512 gives 64.
  // That difference in length must end as a mismatch too.
  Case cases[] = {
      {"missing", "", "scram: malformed server-final message"},
      {"server error attribute", "e=invalid-proof", "scram: server error: invalid-proof"},
      {"wrong signature", flipped, "scram: server signature mismatch"},
      {"signature of another hash", kServerFinal256, "scram: server signature mismatch"},
      {"not Base64", "v=!!!!", "scram: malformed server signature"},
      {"unknown attribute", "x=1", "scram: malformed server-final message"},
  };
  for (const auto& c : cases) {
    auto a = scramAuther::newSCRAMAuther("vask-service", kPassword, kNonce512);
    ASSERT_TRUE(a.has_value());
    // Completes the server-first step with good data, so that the refusal can come only from the
    // server-final under test.
    auto in = authWith(kServerFirst512);
    (void)(*a)->Authenticate(&in);
    auto st = (*a)->verifyServerFinal(c.serverFinal);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    // The error is both returned and kept, so a caller that looks at err() later sees the same
    // text.
    ASSERT_TRUE((*a)->err().has_value()) << c.name;
    EXPECT_EQ((*a)->err()->text(), c.want) << c.name;
  }
}

TEST(ScramAuther, ServerErrorInAFurtherAuthIsKept) {
  // A broker that refuses the proof sends its "e=" in one more AUTH before the refusing CONNACK.
  auto a = scramAuther::newSCRAMAuther("vask-service", "wrong-password", kNonce512);
  ASSERT_TRUE(a.has_value());
  auto first = authWith(kServerFirst512);
  auto reply = (*a)->Authenticate(&first);
  // The client cannot tell that its password is wrong: it computes a proof as usual, and only the
  // broker can refuse it.
  EXPECT_FALSE(reply.data.empty());
  auto error = authWith("e=invalid-proof");
  reply = (*a)->Authenticate(&error);
  EXPECT_EQ(reply.reasonCode, rc::ContinueAuthentication);
  EXPECT_EQ(reply.data, "");
  ASSERT_TRUE((*a)->err().has_value());
  EXPECT_EQ((*a)->err()->text(), "scram: server error: invalid-proof");
  // The first error stays: what follows from it does not replace it.
  EXPECT_FALSE((*a)->verifyServerFinal("").has_value());
  EXPECT_EQ((*a)->err()->text(), "scram: server error: invalid-proof");
}

TEST(ScramAuther, ServerFinalWithoutServerFirstIsRefused) {
  // With no server-first there is no salt or iteration count to derive keys from, so even a
  // signature that is right for another exchange must fail.
  auto a = scramAuther::newSCRAMAuther("vask-service", kPassword);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE((*a)->verifyServerFinal(kServerFinal512).has_value());
}

TEST(ScramAuther, ClientNonceIsFreshBase64Of24Bytes) {
  auto a = scramAuther::newSCRAMAuther("u", "p");
  auto b = scramAuther::newSCRAMAuther("u", "p");
  ASSERT_TRUE(a && b);
  auto first = (*a)->clientFirst();
  // rfind with position 0 tests for a prefix. That prefix, "n,,n=u,r=", is 9 characters long,
  // hence substr(9) below.
  ASSERT_EQ(first.rfind("n,,n=u,r=", 0), 0u);
  auto nonce = first.substr(9);
  // 24 bytes make 8 groups of 3, each 4 Base64 characters: 32 in all, with no '=' padding.
  EXPECT_EQ(nonce.size(), 32u);
  auto raw = base64Decode(nonce);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 24u);
  // Both authers have the same user and password, so the messages can differ only in the nonce.
  EXPECT_NE(first, (*b)->clientFirst());
}

TEST(ScramSASLprep, NamesArePreparedAndEscaped) {
  struct Case {
    std::string username;
    std::string bare;  // client-first without the GS2 header and nonce
  };
  // In the first case '=' turns into "=3D" and ',' into "=2C". Unescaped, the comma would end the
  // n= attribute early.
  Case cases[] = {
      {"a=b,c", "n=a=3Db=2Cc,r=N"},             // saslname escaping
      {"I\xC2\xADX", "n=IX,r=N"},               // soft hyphen maps to nothing (RFC 4013 example)
      {"user\xC2\xA0name", "n=user name,r=N"},  // no-break space maps to space
      {"\xE2\x85\xA8", "n=IX,r=N"},             // ROMAN NUMERAL NINE: NFKC gives "IX"
  };
  for (const auto& c : cases) {
    // The short nonce "N" is enough, as the conversation stops at client-first.
    auto conv = Conversation::start(Hash::SHA512, c.username, "pw", "N");
    ASSERT_TRUE(conv.has_value()) << c.username << ": " << conv.error().text();
    EXPECT_EQ(conv->clientFirst(), "n,," + c.bare);
  }
}

TEST(ScramSASLprep, RefusalsNameTheFieldButNeverThePassword) {
  struct Case {
    std::string username;
    std::string password;
    std::string prefix;
  };
  // Part of each refused password, so a message that echoed the input would be caught by the
  // find() below.
  const std::string secret = "hunter2";
  // The NUL is appended as a std::string of length 1, because a literal converted from a char
  // pointer would stop before it. The soft hyphen shows that emptiness is judged after
  // preparation: the raw name has two bytes, the prepared one none.
  Case cases[] = {
      {"u", secret + "\x07", "scram: password refused by SASLprep: "},      // control character
      {"u", secret + "\xC3\x28", "scram: password refused by SASLprep: "},  // ill-formed UTF-8
      {"u", secret + std::string(1, '\0'), "scram: password refused by SASLprep: "},
      {"u", "\xD8\xA7" + secret, "scram: password refused by SASLprep: "},  // RandALCat then LCat
      {"bad\x07", secret, "scram: username refused by SASLprep: "},
      {"", secret, "scram: username is empty"},
      {"\xC2\xAD", secret, "scram: username is empty"},  // maps to nothing
  };
  for (const auto& c : cases) {
    auto a = scramAuther::newSCRAMAuther(c.username, c.password);
    ASSERT_FALSE(a.has_value()) << c.prefix;
    // Only the prefix is compared; the detail after the colon is left open.
    EXPECT_EQ(a.error().text().rfind(c.prefix, 0), 0u) << a.error().text();
    EXPECT_EQ(a.error().text().find(secret), std::string::npos) << a.error().text();
  }
}

}  // namespace
}  // namespace vask::mqtt
