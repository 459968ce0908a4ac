// The broker's SCRAM server core and stored credentials, without a broker.
#include <gtest/gtest.h>

#include "devstack/scram_client.hpp"
#include "password.hpp"
#include "scram.hpp"

namespace vask::devbroker {
namespace {

using test::ScramClient;

// A server over one account, with the client's view of the same password.
struct Fixture {
  const EVP_MD* md;
  ScramCredential cred;

  // The result of the derivation is dereferenced unchecked, so the name and password must be ones
  // that deriveScramCredential accepts. The fixed salt makes the derived keys the same on every
  // run.
  Fixture(const EVP_MD* m, std::string user, std::string password, int iterations = 4096)
      : md(m), cred(*deriveScramCredential(m, user, password, iterations, "0123456789abcdef")) {}

  // Each call starts a new conversation, which the tests need because a server takes one start and
  // one finish. The lookup holds its own copy of the credential and knows a single user. It
  // compares the plain name, after the server has undone the escaping.
  ScramServer server() const {
    return ScramServer(md, [c = cred](std::string_view u) -> std::optional<ScramCredential> {
      if (u == c.user) return c;
      return std::nullopt;
    });
  }
};

// Checks the published exchange byte for byte, with the salt and the server nonce fixed to the
// example's values. The lookup ignores the name it is asked for, so server.user() at the end shows
// what the server itself parsed.
TEST(ScramServer, Rfc7677Sha256Example) {
  // RFC 7677 section 3: user "user", password "pencil".
  auto cred = deriveScramCredential(EVP_sha256(), "user", "pencil", 4096, *base64Decode("W20BgU6FTQ8zgMtIAtm6mU=="));
  ASSERT_TRUE(cred) << cred.error().text();
  ScramServer server(EVP_sha256(), [&](std::string_view) { return std::optional(*cred); });

  auto first = server.start("n,,n=user,r=rOprNGfwEbeRWgbNEkqO", "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0");
  ASSERT_TRUE(first) << first.error().text();
  // The server appends its own nonce to the client's and sends the salt and the iteration count in
  // the clear, since the client needs both to derive its key.
  EXPECT_EQ(*first, "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W20BgU6FTQ8zgMtIAtm6mU==,i=4096");

  auto final = server.finish(
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(final.authenticated) << final.reason;
  EXPECT_EQ(final.message, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  EXPECT_EQ(server.user(), "user");
}

// Client and server compute their values with separate code, so equal server signatures mean that
// both derived the same keys and signed the same text.
TEST(ScramServer, Sha512RoundTripWithAnIndependentClient) {
  Fixture f(EVP_sha512(), "vask-service", "s3cret pass", 4096);
  ScramClient client{EVP_sha512(), "vask-service", "s3cret pass"};
  auto server = f.server();
  // The server nonce contains "=" on purpose: both sides must split an attribute at its first "="
  // and keep the rest.
  auto first = server.start(client.clientFirst(), "SRVnonce+/=");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->starts_with("r=" + client.clientNonce + "SRVnonce+/=,s=")) << *first;

  // clientFinal() also sets expectedServerFinal and iterations, so the checks on them have to come
  // after this line.
  auto final = server.finish(client.clientFinal(*first));
  EXPECT_TRUE(final.authenticated) << final.reason;
  EXPECT_EQ(final.message, client.expectedServerFinal);
  EXPECT_EQ(client.iterations, 4096);
  EXPECT_EQ(server.user(), "vask-service");
}

TEST(ScramServer, ClientFinalFaultsGiveTheServerError) {
  struct Case {
    const char* name;
    std::string password;
    std::string channelBinding;  // empty: the right one
    std::string nonce;           // empty: the right one
    std::string expected;
  };
  // Each row spoils one thing and leaves the rest right. The binding "y,," is well-formed but
  // contradicts the "n,," that the client opened with. The foreign nonce begins with the client's
  // own part and differs only in the server's, so comparing the client's prefix would not be
  // enough to refuse it.
  const Case cases[] = {
      {"wrong password", "wrong", "", "", "e=invalid-proof"},
      {"other channel binding", "pw", test::b64("y,,"), "", "e=channel-bindings-dont-match"},
      {"channel binding not Base64", "pw", "***", "", "e=invalid-encoding"},
      {"nonce not the server's", "pw", "", "fyko+d2lbbFgONRv9qkxdawLother", "e=other-error"},
  };
  Fixture f(EVP_sha512(), "dev", "pw");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScramClient client{EVP_sha512(), "dev", c.password};
    auto server = f.server();
    auto first = server.start(client.clientFirst(), "abc");
    ASSERT_TRUE(first);
    auto final = server.finish(client.clientFinal(*first, c.channelBinding, c.nonce));
    EXPECT_FALSE(final.authenticated);
    EXPECT_EQ(final.message, c.expected);
    EXPECT_FALSE(final.reason.empty());
  }
}

// A good start comes before each message, so the refusal is due to the message and not to the
// state of the conversation. The rows are an empty message, no proof, attributes in the wrong
// order, no nonce, a proof that is not Base64, and a stray part before the proof. Which error is
// sent is left open; it must only be an "e=" message.
TEST(ScramServer, MalformedClientFinalMessages) {
  Fixture f(EVP_sha512(), "dev", "pw");
  for (std::string bad :
       {"", "c=biws,r=x", "r=x,c=biws,p=AAAA", "c=biws,p=AAAA", "c=biws,r=x,p=!!!!", "c=biws,r=x,zz,p=AAAA"}) {
    SCOPED_TRACE(bad);
    auto server = f.server();
    ScramClient client{EVP_sha512(), "dev", "pw"};
    auto first = server.start(client.clientFirst(), "abc");
    ASSERT_TRUE(first);
    auto final = server.finish(bad);
    EXPECT_FALSE(final.authenticated);
    EXPECT_TRUE(final.message.starts_with("e=")) << final.message;
  }
}

TEST(ScramServer, ChannelBindingFlagYIsAccepted) {
  // "y": the client could bind but believes the server cannot; without binding that is fine.
  Fixture f(EVP_sha512(), "dev", "pw");
  ScramClient client{EVP_sha512(), "dev", "pw"};
  // Set before clientFirst(), so the opening message and the binding in the final one agree: c=
  // becomes "eSws", the Base64 of "y,,".
  client.gs2 = "y,,";
  auto server = f.server();
  auto first = server.start(client.clientFirst(), "abc");
  ASSERT_TRUE(first) << first.error().text();
  auto final = server.finish(client.clientFinal(*first));
  EXPECT_TRUE(final.authenticated) << final.reason;
}

TEST(ScramServer, EscapedNamesAndAuthorizationIdentity) {
  Fixture f(EVP_sha512(), "a,b=c", "pw");
  // A comma in a name travels as "=2C" and an equals sign as "=3D", because both have a meaning in
  // the message. The second header also names an authorization identity, which is accepted here
  // because it is the same user as the one logging in.
  for (std::string gs2 : {"n,,", "n,a=a=2Cb=3Dc,"}) {
    SCOPED_TRACE(gs2);
    ScramClient client{EVP_sha512(), "a=2Cb=3Dc", "pw"};
    client.gs2 = gs2;
    auto server = f.server();
    auto first = server.start(client.clientFirst(), "abc");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(server.finish(client.clientFinal(*first)).authenticated);
    EXPECT_EQ(server.user(), "a,b=c");
  }
}

TEST(ScramServer, RefusedClientFirstMessages) {
  Fixture f(EVP_sha512(), "dev", "pw");
  struct Case {
    std::string message;
    std::string error;  // part of the error text
  };
  // Most rows differ from a good message in one place. An "=" in a name must begin "=2C" or "=3D",
  // so "d=ev" is refused. The nonce must be non-empty and printable. An authorization identity
  // other than the user is refused even though the user exists.
  const Case cases[] = {
      {"", "malformed"},
      {"n,,", "malformed"},
      {"p=tls-unique,,n=dev,r=abc", "channel binding is not supported"},
      {"x,,n=dev,r=abc", "malformed"},
      {"n,,m=ext,n=dev,r=abc", "mandatory extensions"},
      {"n,,r=abc,n=dev", "malformed"},
      {"n,,n=dev", "malformed"},
      {"n,,n=dev,r=", "nonce"},
      {"n,,n=dev,r=a\x01", "nonce"},
      {"n,,n=d=ev,r=abc", "user name encoding"},
      {"n,,n=,r=abc", "empty"},
      {"n,,n=d\xc3\xa9v,r=abc", "non-ASCII"},
      {"n,,n=nobody,r=abc", "unknown user"},
      {"n,a=other,n=dev,r=abc", "authorization identity"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto server = f.server();
    auto first = server.start(c.message, "abc");
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().text().find(c.error), std::string::npos) << first.error().text();
  }
}

// Covers the three wrong orders: a finish without a start, a second start, and a second finish.
TEST(ScramServer, OutOfOrderMessagesAreRefused) {
  Fixture f(EVP_sha512(), "dev", "pw");
  auto fresh = f.server();
  EXPECT_FALSE(fresh.finish("c=biws,r=x,p=AAAA").authenticated);

  ScramClient client{EVP_sha512(), "dev", "pw"};
  auto server = f.server();
  auto first = server.start(client.clientFirst(), "abc");
  ASSERT_TRUE(first);
  // The refused second start must leave the first conversation usable, as the login below still
  // succeeds with the answer to the first.
  EXPECT_FALSE(server.start(client.clientFirst(), "abc"));
  auto clientFinal = client.clientFinal(*first);
  EXPECT_TRUE(server.finish(clientFinal).authenticated);
  // A replayed client-final on the same conversation does not log in twice.
  EXPECT_FALSE(server.finish(clientFinal).authenticated);
}

// The count comes from the stored account, not from a constant: 1000 is used here because the
// fixture's default of 4096 would not show the difference.
TEST(ScramServer, AdvertisesTheAccountIterationCount) {
  Fixture f(EVP_sha512(), "dev", "pw", 1000);
  ScramClient client{EVP_sha512(), "dev", "pw"};
  auto server = f.server();
  auto first = server.start(client.clientFirst(), "abc");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ends_with(",i=1000")) << *first;
}

TEST(ScramServer, WrongSignatureDiffersAndStillParses) {
  Fixture f(EVP_sha512(), "dev", "pw");
  ScramClient client{EVP_sha512(), "dev", "pw"};
  auto server = f.server();
  auto final = server.finish(client.clientFinal(*server.start(client.clientFirst(), "abc")));
  auto wrong = withWrongSignature(final.message);
  EXPECT_NE(wrong, final.message);
  ASSERT_TRUE(wrong.starts_with("v="));
  // The changed signature must still be valid Base64 of the right length, 64 bytes for SHA-512, so
  // that a client rejects it for its value and not for its form. An error message has no signature
  // and comes back unchanged.
  auto sig = base64Decode(wrong.substr(2));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_EQ(withWrongSignature("e=invalid-proof"), "e=invalid-proof");
}

TEST(SaslPrep, AsciiOnly) {
  EXPECT_EQ(*saslPrepAscii("user name~!", "x"), "user name~!");
  // Refused are the empty string, control characters including DEL and NUL, and bytes outside
  // ASCII. The NUL case needs the explicit length 3, or the string would end after "a". The last
  // one is a full-width "A", which full SASLprep would map to a plain one.
  for (std::string bad : {std::string(), std::string("a\tb"), std::string("a\x7f"), std::string("a\0b", 3),
                          std::string("caf\xc3\xa9"), std::string("\xef\xbc\xa1")}) {
    EXPECT_FALSE(saslPrepAscii(bad, "x")) << bad;
  }
  EXPECT_FALSE(deriveScramCredential(EVP_sha512(), "user", "p\xc3\xa4ss", 4096, "salt"));
  EXPECT_FALSE(deriveScramCredential(EVP_sha512(), "us\xc3\xa9r", "pass", 4096, "salt"));
}

// The name contains the same colon that separates the fields of a line and must still come back
// whole, together with the count, the salt and both keys.
TEST(ScramAccount, LineRoundTripAndRefusals) {
  auto cred = deriveScramCredential(EVP_sha512(), "svc:with:colons", "pw", 5000, "0123456789abcdef");
  ASSERT_TRUE(cred);
  auto line = formatScramAccount(*cred);
  auto back = parseScramAccount(line, EVP_sha512());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->user, "svc:with:colons");
  EXPECT_EQ(back->iterations, 5000);
  EXPECT_EQ(back->salt, cred->salt);
  EXPECT_EQ(back->storedKey, cred->storedKey);
  EXPECT_EQ(back->serverKey, cred->serverKey);

  auto sha256Line = formatScramAccount(*deriveScramCredential(EVP_sha256(), "svc", "pw", 4096, "salt"));
  // The rows are too few fields, an empty name, a count of zero, a count that is no number, and
  // keys of SHA-256 length read as SHA-512. For the zero count, the name takes 15 characters and
  // "5000" ends at index 19, so find(':', 20) hits the colon before the salt and the rest of the
  // good line is reused.
  for (std::string bad :
       {std::string("svc:4096:c2FsdA=="), std::string(":4096:c2FsdA==:AA==:AA=="),
        "svc:0:" + line.substr(line.find(':', 20) + 1), std::string("svc:x:c2FsdA==:AA==:AA=="), sha256Line}) {
    EXPECT_FALSE(parseScramAccount(bad, EVP_sha512())) << bad;
  }
}

TEST(Base64, StrictDecoding) {
  // Lengths 0 to 6 go through each padding form twice: none, "==" and "=".
  for (std::string raw : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(*base64Decode(base64Encode(raw)), raw);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  // "Zh==" has the right shape, but the bits of "h" that fall outside the single decoded byte are
  // not zero; the proper form is "Zg==". The others have a wrong length, misplaced padding, a
  // blank, a newline, or "-" from the URL alphabet.
  for (std::string bad : {"Zm9", "Zm9v YmFy", "Zg=", "Z===", "Zh==", "Zm9=v", "Zm9v\n", "Zm-v"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(PasswordRecord, VerifiesOnlyTheRightPassword) {
  auto record = hashPassword("device-pass", 1000);
  EXPECT_TRUE(record.starts_with("pbkdf2-sha512$1000$")) << record;
  EXPECT_TRUE(checkPasswordRecord(record));
  EXPECT_TRUE(verifyPassword(record, "device-pass"));
  EXPECT_FALSE(verifyPassword(record, "device-pasS"));
  EXPECT_FALSE(verifyPassword(record, ""));
  // Two records of one password differ (random salt).
  EXPECT_NE(hashPassword("device-pass", 1000), record);
  // Cutting four characters removes one whole Base64 group, so the damage shows in the length of
  // the data. In the last row index 18 is the "$" after "1000", so the record becomes
  // "pbkdf2-sha512$0$..." with a count of zero. Verification must also refuse these records by
  // itself, without the check being called first.
  for (std::string bad : {std::string(""), std::string("pbkdf2-sha512$1000$AAAA"), std::string("md5$1$AA==$AA=="),
                          record.substr(0, record.size() - 4), "pbkdf2-sha512$0" + record.substr(18)}) {
    EXPECT_FALSE(checkPasswordRecord(bad)) << bad;
    EXPECT_FALSE(verifyPassword(bad, "device-pass")) << bad;
  }
}

}  // namespace
}  // namespace vask::devbroker
