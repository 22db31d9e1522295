/*
 * Pins down the JSON layer that replies and requests pass through, by comparing exact output bytes
 * and feeding the parsers hostile input. Replies end in a newline, escape HTML characters and are
 * plain tables in key order or ordered records in insertion order. Both parsers report failure as
 * a discarded value.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "http/request.hpp"

TEST(Json, TablesSortedRecordsInFieldOrderHtmlSafe) {
  core::json table;
  table["zeta"] = 1;
  table["Alpha"] = "<b>&</b>";
  table["alpha"] = nullptr;
  EXPECT_EQ(core::encodeReply(table), "{\"Alpha\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"alpha\":null,\"zeta\":1}\n");

  core::ordered_json rec;
  rec["path"] = "a";
  rec["size"] = 1;
  rec["mtimeMs"] = 2;
  EXPECT_EQ(core::encodeReply(rec), "{\"path\":\"a\",\"size\":1,\"mtimeMs\":2}\n");
}

TEST(Json, ControlCharsLineSeparatorsAndBadUtf8) {
  // The lone 0xff is not valid UTF-8, so it comes out as U+FFFD (EF BF BD) instead of making the
  // encoder fail.
  core::json j = std::string("a\nb\x01\xE2\x80\xA8") + "\xff";
  EXPECT_EQ(core::encodeReply(j), "\"a\\nb\\u0001\\u2028\xEF\xBF\xBD\"\n");
}

TEST(Json, ErrorReplyShape) {
  http::Response w;
  http::writeJSONErr(w, 413, "数据块过大");
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"error\":\"数据块过大\",\"ok\":false}\n");
}

TEST(Json, MemberMatchesExactThenIgnoringCase) {
  auto j = core::json::parse(R"({"SaveDir":"x","saveDir":"y","PORT":1})");
  // Both spellings are present, so an exact match has to win over a key that differs only in case.
  EXPECT_EQ(core::member(j, "saveDir")->get<std::string>(), "y");
  EXPECT_EQ(core::member(j, "port")->get<int>(), 1);
  EXPECT_EQ(core::member(j, "nothing"), nullptr);
}

TEST(Json, DeepNestingIsRefusedWithAShortReason) {
  // Brackets always balance, so only the depth can cause a refusal.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string err;
  EXPECT_FALSE(core::parseFirst(nested(core::kMaxDepth), err).is_discarded()) << err;
  EXPECT_TRUE(core::parseFirst(nested(core::kMaxDepth + 1), err).is_discarded());
  EXPECT_EQ(err, "nested deeper than 64 levels");
  const std::string deep = R"({"items":[{"path":"a","size":)" + nested(100000) + "}]}";
  EXPECT_TRUE(core::parseFirst(deep, err).is_discarded());
  EXPECT_TRUE(core::parseWhole(deep).is_discarded());
  EXPECT_TRUE(core::parseWhole(std::string(200000, '{')).is_discarded());
  // A syntax error names the place, never the text.
  const std::string secret(5000, 'S');
  EXPECT_TRUE(core::parseFirst("{\"a\":" + secret, err).is_discarded());
  EXPECT_EQ(err.find('S'), std::string::npos) << err;
  EXPECT_LT(err.size(), 64u);
  EXPECT_TRUE(core::parseWhole("{} trailing").is_discarded());
  // parseFirst stops after the first value, where parseWhole refuses the rest.
  EXPECT_EQ(core::parseFirst("{} trailing", err), core::json::object());
}
