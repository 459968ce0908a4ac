// The account API without a broker: the HTTP request parser, the account store and its file,
// the handler's answers, and the server loop on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account_store.hpp"
#include "http_api.hpp"
#include "http_server.hpp"
#include "password.hpp"
#include "scram.hpp"

namespace vask::devbroker {
namespace {

using Kind = ParseResult::Kind;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vask-broker-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<AccountStore> openStore(const std::string& path, std::vector<std::string>* warnings = nullptr) {
  auto s = AccountStore::open(path, [&](const std::string& w) {
    if (warnings) warnings->push_back(w);
  });
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

TEST(HttpParser, Requests) {
  struct Case {
    const char* name;
    std::string input;
    Kind kind;
    int status = 0;  // Invalid: the answer's status
  };
  const Case cases[] = {
      {"complete", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", Kind::Complete},
      {"no body", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Complete},
      {"head not finished", "POST /a HTTP/1.1\r\nContent-Len", Kind::Incomplete},
      {"body not finished", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", Kind::Incomplete},
      {"header block too large", "GET /a HTTP/1.1\r\nX: " + std::string(9000, 'a'), Kind::Invalid, 431},
      {"body too large", "POST /a HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", Kind::Invalid, 413},
      {"huge Content-Length", "POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Kind::Invalid,
       413},
      {"negative Content-Length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::Invalid, 400},
      {"conflicting Content-Length", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Kind::Invalid, 400},
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::Invalid, 501},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\n\r\n", Kind::Invalid, 505},
      {"no version", "GET /a\r\n\r\n", Kind::Invalid, 400},
      {"absolute form", "GET http://x/a HTTP/1.1\r\n\r\n", Kind::Invalid, 400},
      {"space in target", "GET /a b HTTP/1.1\r\n\r\n", Kind::Invalid, 400},
      {"folded header", "GET /a HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Kind::Invalid, 400},
      {"header without colon", "GET /a HTTP/1.1\r\nX\r\n\r\n", Kind::Invalid, 400},
      {"control byte in value", "GET /a HTTP/1.1\r\nX: a\x01\r\n\r\n", Kind::Invalid, 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRequest(c.input, HTTPLimits{});
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::Invalid) {
      EXPECT_EQ(r.error.status, c.status);
      EXPECT_TRUE(r.error.close);
    }
  }
}

TEST(HttpParser, FieldsPipeliningAndConnectionRules) {
  std::string two =
      "POST /api?x=1 HTTP/1.1\r\ncontent-LENGTH: 2\r\nAuthorization:  Basic abc \r\n\r\n{}"
      "GET /b HTTP/1.1\r\n\r\n";
  auto r = parseRequest(two, HTTPLimits{});
  ASSERT_EQ(r.kind, Kind::Complete);
  EXPECT_EQ(r.request.method, "POST");
  EXPECT_EQ(r.request.target, "/api?x=1");
  EXPECT_EQ(r.request.body, "{}");
  ASSERT_NE(r.request.header("authorization"), nullptr);
  EXPECT_EQ(*r.request.header("authorization"), "Basic abc");
  auto second = parseRequest(std::string_view(two).substr(r.consumed), HTTPLimits{});
  ASSERT_EQ(second.kind, Kind::Complete);
  EXPECT_EQ(second.request.target, "/b");

  struct Case {
    std::string head;
    bool keepAlive;
  };
  for (auto& c : {Case{"GET / HTTP/1.1\r\n", true}, Case{"GET / HTTP/1.1\r\nConnection: Close\r\n", false},
                  Case{"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n", false}, Case{"GET / HTTP/1.0\r\n", false},
                  Case{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", true}}) {
    auto p = parseRequest(c.head + "\r\n", HTTPLimits{});
    ASSERT_EQ(p.kind, Kind::Complete) << c.head;
    EXPECT_EQ(p.request.keepAlive, c.keepAlive) << c.head;
  }

  auto waiting = parseRequest("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", HTTPLimits{});
  EXPECT_EQ(waiting.kind, Kind::Incomplete);
  EXPECT_TRUE(waiting.headersDone);
  EXPECT_TRUE(waiting.request.expectContinue);
}

TEST(PercentDecode, Segments) {
  EXPECT_EQ(*percentDecode("password_based%3Abuilt_in_database"), "password_based:built_in_database");
  EXPECT_EQ(*percentDecode("a%2fb%2F"), "a/b/");
  EXPECT_EQ(*percentDecode("plain:id"), "plain:id");
  for (auto bad : {"%", "%4", "%zz", "a%2"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

TEST(AccountStore, KeepsAccountsAcrossReopen) {
  TempDir dir;
  auto path = dir.file("accounts.jsonl");
  {
    auto store = openStore(path);
    EXPECT_EQ(*store->add("01ARZ3NDEKTSV4RRFFQ69G5FAV", "pw-1", false), AccountStore::Added::Created);
    EXPECT_EQ(*store->add("dev\n\"two\"", "pw-2", true), AccountStore::Added::Created);
    EXPECT_EQ(*store->add("01ARZ3NDEKTSV4RRFFQ69G5FAV", "other", false), AccountStore::Added::Exists);
    EXPECT_TRUE(store->check("01ARZ3NDEKTSV4RRFFQ69G5FAV", "pw-1"));
  }
  auto text = slurp(path);
  EXPECT_EQ(text.find("pw-1"), std::string::npos) << "clear password in the file";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  auto store = openStore(path);
  EXPECT_EQ(store->size(), 2u);
  EXPECT_TRUE(store->check("01ARZ3NDEKTSV4RRFFQ69G5FAV", "pw-1"));
  EXPECT_FALSE(store->check("01ARZ3NDEKTSV4RRFFQ69G5FAV", "other"));
  EXPECT_TRUE(store->check("dev\n\"two\"", "pw-2"));
  EXPECT_FALSE(store->check("nobody", "pw-1"));
  EXPECT_EQ(*store->add("dev\n\"two\"", "x", false), AccountStore::Added::Exists);
}

TEST(AccountStore, DropsATornLastRecordAndRefusesDamage) {
  TempDir dir;
  auto path = dir.file("accounts.jsonl");
  { openStore(path)->add("one", "pw", false); }
  std::ofstream(path, std::ios::app) << R"({"user_id":"two","is_supe)";

  std::vector<std::string> warnings;
  {
    auto store = openStore(path, &warnings);
    EXPECT_EQ(store->size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    // The next record starts on a line of its own.
    EXPECT_EQ(*store->add("three", "pw3", false), AccountStore::Added::Created);
  }
  auto store = openStore(path);
  EXPECT_TRUE(store->check("one", "pw"));
  EXPECT_TRUE(store->check("three", "pw3"));
  EXPECT_FALSE(store->check("two", "pw"));

  for (std::string damage : {std::string("not json\n"), std::string(R"({"user_id":"x","is_superuser":false})") + "\n",
                             std::string(R"({"user_id":"x","is_superuser":0,"password_hash":"y"})") + "\n"}) {
    auto damaged = dir.file("damaged.jsonl");
    std::ofstream(damaged, std::ios::trunc) << slurp(path) << damage;
    auto r = AccountStore::open(damaged, [](const std::string&) {});
    ASSERT_FALSE(r) << damage;
    EXPECT_NE(r.error().text().find("line 3"), std::string::npos) << r.error().text();
  }
}

TEST(AccountStore, ChecksWhileAccountsAreAdded) {
  TempDir dir;
  auto store = openStore(dir.file("accounts.jsonl"));
  ASSERT_TRUE(store->add("first", "pw", false));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) EXPECT_TRUE(store->check("first", "pw"));
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(store->add("user-" + std::to_string(i), "pw", false));
  done = true;
  reader.join();
  EXPECT_EQ(store->size(), 21u);
}

std::string basic(std::string_view user, std::string_view secret) {
  return "Basic " + base64Encode(std::string(user) + ":" + std::string(secret));
}

struct ApiFixture {
  TempDir dir;
  std::unique_ptr<AccountStore> store = openStore(dir.file("accounts.jsonl"));
  AccountApi api{ApiSettings{"key", hashPassword("secret", 1000), "password_based:built_in_database"}, *store};
  static constexpr const char* kPath = "/api/v5/authentication/password_based%3Abuilt_in_database/users";

  HTTPResponse post(std::string target, std::string body, std::string auth = basic("key", "secret"),
                    std::string method = "POST") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!auth.empty()) r.headers.emplace_back("authorization", std::move(auth));
    r.body = std::move(body);
    return api.handle(r);
  }
};

TEST(AccountApi, Answers) {
  ApiFixture f;
  const std::string path = ApiFixture::kPath;
  const std::string plainPath = "/api/v5/authentication/password_based:built_in_database/users";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string auth;
    std::string method;
    int status;
    std::string answer;  // exact body, or empty to skip
  };
  const std::string ok = R"({"user_id":"dev-1","password":"pw"})";
  const Case cases[] = {
      {"created", path, ok, basic("key", "secret"), "POST", 201, R"({"user_id":"dev-1","is_superuser":false})"},
      {"exists", plainPath, ok, basic("key", "secret"), "POST", 409,
       R"({"code":"ALREADY_EXISTS","message":"User already exist"})"},
      {"superuser, query string", plainPath + "?x=1", R"({"user_id":"dev-2","password":"pw","is_superuser":true})",
       basic("key", "secret"), "POST", 201, R"({"user_id":"dev-2","is_superuser":true})"},
      {"escaped answer", path, R"({"user_id":"a\"<b>","password":"pw"})", basic("key", "secret"), "POST", 201,
       R"({"user_id":"a\"<b>","is_superuser":false})"},
      {"no credentials", path, ok, "", "POST", 401, ""},
      {"wrong secret", path, ok, basic("key", "Secret"), "POST", 401, ""},
      {"wrong key", path, ok, basic("kez", "secret"), "POST", 401, ""},
      {"bearer scheme", path, ok, "Bearer abc", "POST", 401, ""},
      {"credentials not Base64", path, ok, "Basic ***", "POST", 401, ""},
      {"lower-case scheme", path, R"({"user_id":"dev-3","password":"pw"})", "basic " + base64Encode("key:secret"),
       "POST", 201, ""},
      {"other authenticator", "/api/v5/authentication/password_based%3Amysql/users", ok, basic("key", "secret"), "POST",
       404, R"({"code":"NOT_FOUND","message":"Authenticator not found"})"},
      {"slash in id stays in the segment", "/api/v5/authentication/password_based%2Fbuilt_in_database/users", ok,
       basic("key", "secret"), "POST", 404, ""},
      {"other path", "/api/v5/authentication/password_based%3Abuilt_in_database/users/x", ok, basic("key", "secret"),
       "POST", 404, ""},
      {"outside the API", "/health", ok, "", "GET", 404, ""},
      {"bad percent-encoding", "/api/v5/authentication/password%3/users", ok, basic("key", "secret"), "POST", 400, ""},
      {"GET", path, "", basic("key", "secret"), "GET", 405, ""},
      {"not JSON", path, "{user_id:1}", basic("key", "secret"), "POST", 400, ""},
      {"empty body", path, "", basic("key", "secret"), "POST", 400, ""},
      {"array", path, "[]", basic("key", "secret"), "POST", 400, ""},
      {"no user_id", path, R"({"password":"pw"})", basic("key", "secret"), "POST", 400, ""},
      {"user_id not a string", path, R"({"user_id":7,"password":"pw"})", basic("key", "secret"), "POST", 400, ""},
      {"empty user_id", path, R"({"user_id":"","password":"pw"})", basic("key", "secret"), "POST", 400, ""},
      {"NUL in user_id", path, R"({"user_id":"a\u0000b","password":"pw"})", basic("key", "secret"), "POST", 400, ""},
      {"no password", path, R"({"user_id":"dev-4"})", basic("key", "secret"), "POST", 400, ""},
      {"empty password", path, R"({"user_id":"dev-4","password":""})", basic("key", "secret"), "POST", 400, ""},
      {"is_superuser not a boolean", path, R"({"user_id":"dev-4","password":"pw","is_superuser":"yes"})",
       basic("key", "secret"), "POST", 400, ""},
      {"invalid UTF-8", path, "{\"user_id\":\"a\xff\",\"password\":\"pw\"}", basic("key", "secret"), "POST", 400, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.post(c.target, c.body, c.auth, c.method);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    if (c.status == 401) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
    }
    if (c.status >= 400) {
      EXPECT_NE(r.body.find("\"code\""), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(f.store->size(), 4u);  // dev-1, dev-2, a"<b>, dev-3
  EXPECT_TRUE(f.store->check("dev-1", "pw"));
}

// A raw loopback client for the server tests.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Reads until `n` answers are complete (by their Content-Length) or the server closes.
  std::string readAnswers(int n) {
    std::string in;
    for (;;) {
      int complete = 0;
      std::size_t pos = 0;
      while (complete < n) {
        auto end = in.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        auto cl = in.find("Content-Length: ", pos);
        std::size_t len = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        if (in.size() < end + 4 + len) break;
        pos = end + 4 + len;
        ++complete;
      }
      if (complete == n) return in;
      char buf[4096];
      auto got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return in;
      in.append(buf, static_cast<std::size_t>(got));
    }
  }
  // True when the server closed the connection (EOF before the time limit).
  bool closedByServer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

struct ServerFixture {
  std::unique_ptr<HTTPServer> server;
  std::atomic<int> handled{0};

  explicit ServerFixture(HTTPServer::Options o = {}) {
    auto s = HTTPServer::start(
        o,
        [this](const HttpRequest& r) {
          ++handled;
          return HTTPResponse{200, R"({"target":")" + r.target + R"("})", {}, false};
        },
        [](HTTPServer::LogLevel, const std::string&) {});
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
  }
};

TEST(HTTPServer, KeepAlivePipeliningAndClose) {
  ServerFixture f;
  RawClient c(f.server->port());
  c.send("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  auto both = c.readAnswers(2);
  EXPECT_NE(both.find(R"({"target":"/one"})"), std::string::npos) << both;
  EXPECT_NE(both.find(R"({"target":"/two"})"), std::string::npos) << both;
  EXPECT_LT(both.find("/one"), both.find("/two"));

  c.send("GET /three HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto last = c.readAnswers(1);
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(f.handled, 3);
}

TEST(HTTPServer, ExpectContinueThenBody) {
  ServerFixture f;
  RawClient c(f.server->port());
  c.send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  auto interim = c.readAnswers(1);
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
  c.send("{}");
  auto answer = c.readAnswers(1);
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
}

TEST(HTTPServer, MalformedAndSlowRequestsAreAnsweredAndClosed) {
  HTTPServer::Options o;
  o.requestTimeout = std::chrono::milliseconds(300);
  ServerFixture f(o);
  {
    RawClient c(f.server->port());
    c.send("BROKEN\r\n\r\n");
    EXPECT_TRUE(c.readAnswers(1).starts_with("HTTP/1.1 400 Bad Request")) << "malformed";
    EXPECT_TRUE(c.closedByServer());
  }
  {
    RawClient c(f.server->port());
    c.send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
    EXPECT_TRUE(c.readAnswers(1).starts_with("HTTP/1.1 408 Request Timeout")) << "slow";
    EXPECT_TRUE(c.closedByServer());
  }
  {
    RawClient c(f.server->port());  // idle: closed without an answer
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_EQ(f.handled, 0);
}

TEST(HTTPServer, RefusesConnectionsBeyondItsLimit) {
  HTTPServer::Options o;
  o.maxConnections = 2;
  ServerFixture f(o);
  RawClient a(f.server->port());
  RawClient b(f.server->port());
  a.send("GET /a HTTP/1.1\r\n\r\n");
  b.send("GET /b HTTP/1.1\r\n\r\n");
  a.readAnswers(1);
  b.readAnswers(1);  // both are open and served
  RawClient extra(f.server->port());
  EXPECT_TRUE(extra.closedByServer());
  a.send("GET /again HTTP/1.1\r\n\r\n");
  EXPECT_NE(a.readAnswers(1).find("/again"), std::string::npos);
}

}  // namespace
}  // namespace vask::devbroker
