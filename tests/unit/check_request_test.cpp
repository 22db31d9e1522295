/*
 * Holds three decoders of the check request body to one answer: decodeCheckPlain, which declines a
 * body by returning false, decodeCheckGeneral, whose exceptions are caught and kept as text, and
 * decodeCheck, which has to match the general one on each body tried. Results are gathered in an
 * Outcome and compared field by field, first over a table of small bodies, then over a generated
 * one of 3000 items. The last test closes the loop by decoding what encodeCheck writes and
 * comparing it with the values sent.
 */
#include "backup/check_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using backup::CheckItem;

// Everything one decode produced, so that success and failure can be compared alike. An empty
// error means the decoder did not throw.
struct Outcome {
  std::string dev;
  std::vector<CheckItem> items;
  backup::CheckOptions opts;
  std::string error;  // the decoder's message when it threw
};

// Works for any decoder that fills the three outputs by reference and reports failure by throwing.
// decodeCheckPlain answers with a bool instead, so the tests call it directly.
template <typename F>
Outcome run(F decode, const std::string& body) {
  Outcome o;
  try {
    decode(body, o.dev, o.items, o.opts);
  } catch (const std::exception& e) {
    o.error = e.what();
    // A decoder may have filled part of its outputs before it threw. Dropping them leaves the
    // message as the only thing compared for a rejected body.
    o.dev.clear();
    o.items.clear();
    o.opts = {};
  }
  return o;
}

void expectSame(const Outcome& a, const Outcome& b, const std::string& body) {
  EXPECT_EQ(a.error, b.error) << body;
  EXPECT_EQ(a.dev, b.dev) << body;
  EXPECT_TRUE(a.opts == b.opts) << body;
  // The assertion guards the indexing of b.items below. It leaves this helper only; the calling
  // test goes on with its next case.
  ASSERT_EQ(a.items.size(), b.items.size()) << body;
  for (size_t i = 0; i < a.items.size(); ++i) {
    EXPECT_EQ(a.items[i].path, b.items[i].path) << body << " item " << i;
    EXPECT_EQ(a.items[i].size, b.items[i].size) << body << " item " << i;
    EXPECT_EQ(a.items[i].mtimeMs, b.items[i].mtimeMs) << body << " item " << i;
    EXPECT_EQ(a.items[i].md5, b.items[i].md5) << body << " item " << i;
  }
}

// Whatever the streaming decoder takes, it must read exactly as the general one does; whatever
// it leaves, decodeCheck must answer exactly as the general one (same items or same message).
TEST(CheckRequest, StreamingDecoderAgreesWithTheGeneralOne) {
  struct Case {
    std::string body;
    // Whether decodeCheckPlain is expected to take the body. False does not mean the body is
    // invalid: member names in another case, such as "Refused", are left to the general decoder,
    // which can still read them. True also covers text after the closing brace and sizes at both
    // ends of the int64 range.
    bool plain;
  } cases[] = {
      {R"({"dev":"Pixel 8","items":[{"path":"DCIM/a.jpg","size":10,"mtimeMs":1700000000000},{"path":"b","size":0,"mtimeMs":-5}]})",
       true},
      {R"( {"items":[] , "dev":"x"} )", true},
      {R"({"dev":"\u00e9\"q\\","items":[{"mtimeMs":1,"path":"a\\b\/c \ud83d\ude00","size":9223372036854775807}]} trailing)",
       true},
      {R"({"dev":"x","items":[{"path":"a","size":-9223372036854775808,"mtimeMs":0}]})", true},
      {"{}", true},
      {R"({"dev":"x","resume":true,"items":[{"path":"a","size":1,"mtimeMs":2,"md5":"0123456789abcdef0123456789ABCDEF"}]})",
       true},
      {R"({"resume":false,"items":[{"md5":"","path":"a"}]})", true},
      {R"({"dev":"x","resume":1})", false},
      {R"({"dev":"x","resume":"yes"})", false},
      {R"({"dev":"x","resume":true,"resume":false})", false},
      {R"({"dev":"PC","items":[],"resume":true,"src":"pc"})", true},
      {R"({"dev":"x","items":[],"refused":true,"resume":true})", true},
      {R"({"refused":false,"dev":"x"})", true},
      {R"({"dev":"x","refused":"yes"})", false},
      {R"({"dev":"x","refused":true,"refused":false})", false},
      {R"({"dev":"x","Refused":true})", false},
      {R"({"src":"phone","dev":"x"})", true},
      {R"({"dev":"x","items":[],"sameSize":true,"uploadMany":true})", true},
      {R"({"uploadMany":false,"sameSize":false,"dev":"x"})", true},
      {R"({"dev":"x","sameSize":1})", false},
      {R"({"dev":"x","uploadMany":"yes"})", false},
      {R"({"dev":"x","uploadMany":{"maxFiles":64}})", false},
      {R"({"dev":"x","sameSize":true,"sameSize":false})", false},
      {R"({"dev":"x","SameSize":true,"UPLOADMANY":true})", false},
      {R"({"dev":"x","src":1})", false},
      {R"({"dev":"x","src":"pc","src":"app"})", false},
      {R"({"dev":"x","items":[{"path":"a","md5":7}]})", false},
      {R"({"dev":"x","items":[{"path":"a","MD5":"ab"}]})", false},
      {R"({"dev":"x","items":[{}]})", true},
      {R"({"items":[{"path":"only"}]})", true},
      {"null", false},
      {"", false},
      {"   ", false},
      {R"({"Dev":"x","ITEMS":[{"Path":"a","SIZE":3}]})", false},
      {R"({"dev":"x","dev":"y"})", false},
      {R"({"dev":"x","items":[{"path":"a","path":"b"}]})", false},
      {R"({"dev":"x","items":[{"path":"a","size":1.5}]})", false},
      {R"({"dev":"x","items":[{"path":"a","size":1e3}]})", false},
      {R"({"dev":"x","items":[{"path":"a","size":18446744073709551615}]})", false},
      {R"({"dev":"x","items":[{"path":"a","size":"1"}]})", false},
      {R"({"dev":"x","items":[{"path":"a","mtimeMs":null}]})", false},
      {R"({"dev":"x","items":[null,{"path":"a"}]})", false},
      {R"({"dev":"x","items":[{"path":"a","extra":{"k":[1,{"path":"z"}]}}]})", false},
      {R"({"dev":"x","other":[1],"items":[]})", false},
      {R"({"dev":null,"items":null})", false},
      {R"({"dev":1})", false},
      {R"({"dev":"x","items":{}})", false},
      {R"({"dev":"x","items":[[]]})", false},
      {R"({"dev":"x","items":[{"path":5}]})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {R"({"dev":"x","items":[{"path":"a","size":1)", false},
      {R"({"dev":"x","items":[{"path":"a\u00"}]})", false},
  };
  for (const auto& c : cases) {
    Outcome plain;
    const bool took = backup::detail::decodeCheckPlain(c.body, plain.dev, plain.items, plain.opts);
    EXPECT_EQ(took, c.plain) << c.body;
    const Outcome general = run(backup::detail::decodeCheckGeneral, c.body);
    if (took) {
      EXPECT_TRUE(general.error.empty()) << c.body;
      expectSame(plain, general, c.body);
    } else {
      // The decision to decline can come late: with "size":1.5 the dev "x" and the path "a" stand
      // before the number that is not taken. The outputs must still be empty then.
      EXPECT_TRUE(plain.dev.empty() && plain.items.empty()) << c.body;  // nothing half-read
    }
    // Runs for taken and declined bodies alike, so the choice of path inside decodeCheck must not
    // show in its items, options or message.
    expectSame(run(backup::decodeCheck, c.body), general, c.body);
  }
}

// The opt-in members are read as given on either path.
TEST(CheckRequest, OptionsAreRead) {
  // The second body spells the names in other cases, which the table above expects the streaming
  // decoder to decline, so the pair covers both paths.
  for (const char* body : {R"({"dev":"x","refused":true,"resume":true,"sameSize":true,"uploadMany":true})",
                           R"({"dev":"x","REFUSED":true,"Resume":true,"samesize":true,"UploadMany":true})"}) {
    const Outcome o = run(backup::decodeCheck, body);
    EXPECT_TRUE(o.error.empty()) << body;
    EXPECT_TRUE(o.opts.refused) << body;
    EXPECT_TRUE(o.opts.resume) << body;
    EXPECT_TRUE(o.opts.sameSize) << body;
    EXPECT_TRUE(o.opts.uploadMany) << body;
  }
  EXPECT_FALSE(run(backup::decodeCheck, R"({"dev":"x"})").opts.refused);
}

TEST(CheckRequest, LargeBodyReadsTheSameBothWays) {
  std::string body = R"({"dev":"手机 \"A\"","items":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) body += ',';
    // The raw strings put JSON escapes, not the characters themselves, into each seventh name, so
    // escaped and unescaped names alternate. The size is multiplied as int64_t because the last
    // one, 2999 * 1048573 = 3144670427, does not fit a 32-bit int.
    body += R"({"path":"DCIM/相册/)" + std::to_string(i) + (i % 7 == 0 ? R"(\t\u4e2d.jpg")" : R"(.heic")") +
            R"(,"size":)" + std::to_string(int64_t{i} * 1048573) + R"(,"mtimeMs":)" +
            std::to_string(1600000000000 + i) + "}";
  }
  body += "]}";
  Outcome plain;
  ASSERT_TRUE(backup::detail::decodeCheckPlain(body, plain.dev, plain.items, plain.opts));
  EXPECT_EQ(plain.items.size(), 3000u);
  expectSame(plain, run(backup::detail::decodeCheckGeneral, body), "large body");
}

// What a sender writes is what the receiver reads, on its fast path, whatever the names hold.
TEST(CheckRequest, EncodedBodyReadsBack) {
  Outcome sent;
  sent.dev = "手机 \"A\" <&>";
  // The explicit length 10 keeps the NUL inside the name; built from the bare literal, the string
  // would end after "nul". The other items cover control characters, a backslash, an emoji, both
  // int64 limits and an empty path.
  sent.items = {{"DCIM/a.jpg", 10, 1700000000000},
                {std::string("nul\0in.jpg", 10), 0, -5},
                {"\x01\x1f/\\/😀.heic", INT64_MAX, INT64_MIN},
                {"", 1, 0}};
  const std::string body = backup::encodeCheck(sent.dev, sent.items);
  Outcome plain;
  ASSERT_TRUE(backup::detail::decodeCheckPlain(body, plain.dev, plain.items, plain.opts)) << body;
  expectSame(plain, sent, body);
  expectSame(run(backup::detail::decodeCheckGeneral, body), sent, body);
  EXPECT_EQ(backup::encodeCheck("x", {}), R"({"dev":"x","items":[]})");
  // refused stays at its default. fromPC has no member of its own name in the body: it travels as
  // "src":"pc" and must come back as the same flag.
  sent.opts = {.resume = true, .fromPC = true, .sameSize = true, .uploadMany = true};
  const std::string asked = backup::encodeCheck(sent.dev, sent.items, sent.opts);
  Outcome back;
  ASSERT_TRUE(backup::detail::decodeCheckPlain(asked, back.dev, back.items, back.opts)) << asked;
  expectSame(back, sent, asked);
  // Pins the exact text: options follow the items in a fixed order, and those not set are left out
  // rather than written as false.
  EXPECT_EQ(backup::encodeCheck("x", {}, {.resume = true, .fromPC = true}),
            R"({"dev":"x","items":[],"resume":true,"src":"pc"})");
  EXPECT_EQ(backup::encodeCheck("x", {}, {.resume = true, .fromPC = true, .uploadMany = true}),
            R"({"dev":"x","items":[],"resume":true,"src":"pc","uploadMany":true})");
}

}  // namespace
