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
  EXPECT_EQ(core::member(j, "saveDir")->get<std::string>(), "y");
  EXPECT_EQ(core::member(j, "port")->get<int>(), 1);
  EXPECT_EQ(core::member(j, "nothing"), nullptr);
}
