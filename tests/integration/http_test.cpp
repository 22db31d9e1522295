/*
 * Checks how the HTTP layer routes, guards and answers requests, by sending them from a Client to
 * the port of a TestService that each test makes for itself. Some tests first add a route through
 * s.srv().router(); its handler runs in the test's own process, so it can throw or count its
 * calls. The exposure given with such a route decides which senders and headers get through to it.
 * Answers are compared by status, by header, and by body, either as exact text or as parsed JSON.
 */
#include <gtest/gtest.h>

#include "support/support.hpp"

using qstest::Client;
using qstest::TestService;

TEST(Http, PingAnswersAnyMethodWithZeroTotals) {
  TestService s;
  Client c(s.port());
  for (const char* method : {"GET", "POST", "BREW"}) {
    // The query string and the body are ballast: neither may change which route is found or what
    // it answers.
    auto r = c.request(method, "/api/ping?x=1", "ignored");
    ASSERT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    auto j = r.json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["version"], "9.0.0");
    EXPECT_EQ(j["fileCount"], 0);
    EXPECT_EQ(j["totalSize"], 0);
    EXPECT_EQ(j["saveRoot"], s.saveDir());
    EXPECT_TRUE(j["name"].is_string());
    // The six keys read above are the whole reply, so a field added to it fails here with a size
    // of 7.
    EXPECT_EQ(j.size(), 6u);
    EXPECT_EQ(r.body.back(), '\n');
  }
}

TEST(Http, UnknownPathsReachTheCatchAll) {
  TestService s;
  Client c(s.port());
  // A trailing slash makes another path, so "/api/ping/" does not reach the ping route.
  for (const char* path : {"/api/ping/", "/api/nothing", "/x/y?z=1"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found") << path;
  }
}

TEST(Http, HandlerExceptionIsA500AndTheServiceGoesOn) {
  TestService s;
  s.srv().router().add("/api/throw", http::Exposure::lan,
                       [](http::Request&, http::Response&) { throw std::runtime_error("boom"); });
  Client c(s.port());
  auto r = c.get("/api/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(c.get("/api/ping").status, 200);
  // The exception's own text must reach the log; of the reply only the status and ok are checked.
  EXPECT_NE(s.logText().find("boom"), std::string::npos);
}

TEST(Http, LocalControlGuard) {
  TestService s;
  // Counts the handler's runs, which shows that a refused request is stopped before the handler
  // and not merely answered with 403.
  int hits = 0;
  s.srv().router().add(
      "/api/test-local", http::Exposure::local,
      [&](http::Request&, http::Response& w) {
        ++hits, http::writeJSON(w, core::json{{"ok", true}});
      },
      http::RouteOptions{.postOnly = true});
  const std::string p = std::to_string(s.port());
  // A row passes when Host names this machine in one of its loopback forms, with or without the
  // port, and Origin, if sent, is http with the same host and port. One mismatch in either header
  // is enough for 403.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"127.0.0.1 host", {{"Host", "127.0.0.1:" + p}}, 200},
      {"localhost host", {{"Host", "localhost:" + p}}, 200},
      {"LOCALHOST, no port", {{"Host", "LOCALHOST"}}, 200},
      {"[::1] host", {{"Host", "[::1]:" + p}}, 200},
      {"same-origin Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:" + p}}, 200},
      {"localhost Origin", {{"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}}, 200},
      {"foreign Host", {{"Host", "evil.example:" + p}}, 403},
      {"rebinding Host", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"Host with junk port", {{"Host", "127.0.0.1:80x"}}, 403},
      {"foreign Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://evil.example"}}, 403},
      {"other port Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"https Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "https://127.0.0.1:" + p}}, 403},
      {"null Origin", {{"Host", "127.0.0.1:" + p}, {"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    Client cl(s.port());
    auto r = cl.request("POST", "/api/test-local", "", c.headers);
    EXPECT_EQ(r.status, c.want) << c.name;
    if (c.want == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"仅允许本机访问\",\"ok\":false}\n") << c.name;
    }
  }
  // Six rows want 200 and seven want 403, so any refused request that still ran the handler would
  // push this above 6.
  EXPECT_EQ(hits, 6);
  // The guard comes before the method check.
  Client local(s.port());
  auto r = local.get("/api/test-local");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.json()["error"], "仅支持 POST");
  // The same GET as before, now with a foreign Host: 403 in place of 405 shows which check
  // answered.
  r = local.request("GET", "/api/test-local", "", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403);
}

TEST(Http, LocalControlGuardRefusesOtherMachines) {
  if (!qstest::haveLanAddress()) GTEST_SKIP() << "needs the test namespace's LAN address";
  TestService s;
  s.srv().router().add(
      "/api/test-local", http::Exposure::local,
      [](http::Request&, http::Response& w) {
        http::writeJSON(w, core::json{{"ok", true}});
      },
      http::RouteOptions{.postOnly = true});
  // A client on the LAN address: not loopback, even with a loopback Host header.
  Client lan(s.port(), "127.0.0.1", qstest::kLanAddress);
  // A GET to a postOnly route: the sender's address is refused before the method is looked at, so
  // this is no 405.
  auto r = lan.get("/api/test-local");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json()["error"], "仅允许本机访问");
  // The page at "/" is refused in plain text, where the API route above wraps the same words in
  // JSON.
  r = lan.get("/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "仅允许本机访问");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  // The phone protocol stays open to the LAN.
  EXPECT_EQ(lan.get("/api/ping").status, 200);
  EXPECT_EQ(lan.post("/api/check", R"({"dev":"p","items":[]})").status, 200);
  // So are the phone page and what it loads, its icon among them (a browser asks for it).
  for (const char* path : {"/phone", "/common.js", "/common.css", "/md5.js", "/nosleep.js"})
    EXPECT_EQ(lan.get(path).status, 200) << path;
  r = lan.get("/favicon.ico");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "image/x-icon");
  // An icon file of three images, 16, 32 and 48 pixels on a side.
  ASSERT_GT(r.body.size(), 6u + 3 * 16);
  // The length 6 is spelled out because the literal holds zero bytes, at which a plain C string
  // would end. Read as little-endian pairs they are 0, 1 for an icon, and 3 images.
  EXPECT_EQ(r.body.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  // The directory entries follow the 6-byte header, 16 bytes each, and begin with the image's
  // width: bytes 6, 22 and 38 hold 16, 32 and 48.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(static_cast<unsigned char>(r.body[6 + 16 * k]), 16 * (k + 1));
  EXPECT_NE(lan.get("/phone").body.find(R"(<link rel="icon" href="/favicon.ico">)"), std::string::npos);
}

TEST(Http, OversizedCheckBodyIsRefusedWithinItsLimit) {
  TestService s;
  Client c(s.port());
  // 17 MiB of spaces between the brackets. Blanks are valid there, so the JSON is well formed and
  // only its size can get it refused.
  std::string body = R"({"dev":"p","items":[)" + std::string(17 << 20, ' ') + "]}";
  auto r = c.post("/api/check", body);
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 looks at the very start only, so this asks whether the message begins
  // with the prefix, whatever detail follows it.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("请求解析失败: ", 0), 0u);
  EXPECT_EQ(c.get("/api/ping").status, 200);
}
