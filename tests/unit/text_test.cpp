/*
 * Checks size and duration formatting, URL query parsing and base64 decoding against tables and
 * literals. The escaping test feeds queryEscape's output back into http::Query, holding writer and
 * parser to each other.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "http/query.hpp"

TEST(Text, HumanSize) {
  // The unit is chosen before rounding, so 1048575 stays in KB and prints as "1024.0 KB". A
  // negative count falls through to plain bytes.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},        {1048575, "1024.0 KB"},
      {1048576, "1.00 MB"}, {1073741823, "1024.00 MB"}, {1610612736, "1.50 GB"}, {-5, "-5 B"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(core::humanSize(n), want) << n;
}

TEST(Text, FmtDur) {
  // From one hour up the seconds are dropped: 3661 is 1 hour, 1 minute and an unshown second.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 秒"},           {59, "59 秒"},         {60, "1 分 00 秒"},
      {3599, "59 分 59 秒"}, {3600, "1 小时 0 分"}, {3661, "1 小时 1 分"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(core::fmtDur(n), want) << n;
}

TEST(Query, DecodesLikeUrlQueries) {
  http::Query q("path=a+b%2Bc%2F%E7%85%A7.jpg&x=1&x=2&empty=&bad=%zz&flag");
  EXPECT_EQ(q.get("path"), "a b+c/照.jpg");
  EXPECT_EQ(q.get("x"), "1");  // the first of a repeated key wins
  EXPECT_TRUE(q.has("empty"));
  EXPECT_EQ(q.get("empty"), "");
  // A malformed escape discards its whole pair, but parsing goes on to "flag" after it.
  EXPECT_FALSE(q.has("bad"));
  EXPECT_TRUE(q.has("flag"));
  EXPECT_EQ(q.get("missing"), "");
}

TEST(Query, EscapeRoundTrips) {
  std::string s = "DCIM/照片 1+1&=%?.jpg";
  http::Query q("v=" + http::queryEscape(s));
  EXPECT_EQ(q.get("v"), s);
  // The sender's form keeps "/" and writes a space as %20; it decodes to the same text.
  std::string kept = http::queryEscape(s, http::Escape::keepSlash);
  EXPECT_EQ(kept, "DCIM/%E7%85%A7%E7%89%87%201%2B1%26%3D%25%3F.jpg");
  EXPECT_EQ(http::Query("v=" + kept).get("v"), s);
}

TEST(Text, DecodeBase64) {
  struct Case {
    std::string in, want;
  };
  // Malformed input gives the same empty result as empty input, so the result alone cannot tell
  // them apart. The binary case passes a length of 4 because its text starts with a zero byte.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {" Zm9vYmFy\n", "foobar"},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"Zm9", ""},       // not a multiple of four
      {"Zm9v!A==", ""},  // not in the alphabet
      {"Zg==Zg==", ""},  // padding before the end
      {"Z===", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::decodeBase64(c.in), c.want) << c.in;
}
