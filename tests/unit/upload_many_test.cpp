/*
 * Tests the batch upload body in both directions: a JSON header, a line feed, then the files'
 * bytes back to back in header order. decodeUploadMany returns nothing when it takes a body and
 * fills the vector, or a refusal with a status and message. One test runs a table of bodies
 * through it; the other encodes a header, appends the data and compares what is decoded.
 */
#include "backup/upload_many.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using backup::ManyFile;

// Used for files with differing bytes that are still taken, so decoding checks the form of the
// digest, 32 hex digits, and not whether it matches the data.
const std::string kMd5 = "0cc175b9c0f1b6a831c399e269772661";

std::string file(const std::string& path, const std::string& size, const std::string& md5 = kMd5) {
  return R"({"path":")" + path + R"(","size":)" + size + R"(,"mtimeMs":1,"md5":")" + md5 + "\"}";
}

}  // namespace

// Every batch body is taken whole or refused whole: the refusal's status and the start of its
// text, for hostile headers of every kind.
TEST(UploadMany, HostileBodiesAreRefusedBeforeAnythingIsKept) {
  // These entries lack every required field, yet the answer expected is 413, not 400: the caps
  // come before the check of each file's fields.
  std::string many = R"({"files":[)";
  for (int i = 0; i < 100000; ++i) many += i ? ",{}" : "{}";
  many += "]}\n";
  std::string sixtyFive = R"({"files":[)";
  // Each entry is valid and of size 0, so only the number of files can cause the refusal.
  for (int i = 0; i < 65; ++i) sixtyFive += (i ? "," : "") + file("f" + std::to_string(i), "0");
  sixtyFive += "]}\n";
  // error is a prefix of the expected message. The sum is capped as well as each size: 2097152 +
  // 2097153 is 4194305, the same total that is refused for a single file. Two sizes of
  // 9223372036854775807 would wrap to -2 in signed 64 bits, so the addition must not be allowed to
  // overflow before the cap is checked.
  struct Case {
    std::string body;
    int status;  // 0: taken
    std::string error;
  } cases[] = {
      {R"({"files":[)" + file("a", "1") + "," + file("b", "2") + "]}\nabc", 0, ""},
      {R"({"files":[]})"
       "\n",
       0, ""},
      {R"({"FILES":[{"PATH":"a","Size":1,"MTIMEMS":1,"Md5":")" + kMd5 +
           R"(","x":[[]]}]})"
           "\na",
       0, ""},
      {R"({"files":[)" + file("a", "1") + "]}", 400, "请求解析失败: no line feed after the header"},
      {R"({"files":[)" + file("a", "1") + "]}\n", 400, "请求解析失败: the sizes add up to 1 bytes, 0 follow"},
      {R"({"files":[)" + file("a", "1") + "]}\nab", 400, "请求解析失败: the sizes add up"},
      {R"({"files":[)" + file("a", "-1") + "]}\n", 400, "请求解析失败: files[0].size: negative"},
      {R"({"files":[)" + file("a", "1.0") + "]}\na", 400, "请求解析失败: files[0].size"},
      {R"({"files":[)" + file("a", "18446744073709551615") + "]}\n", 400, "请求解析失败: files[0].size"},
      {R"({"files":[)" + file("a", "1", "0cc175b9c0f1b6a831c399e26977266") + "]}\na", 400,
       "请求解析失败: files[0].md5"},
      {R"({"files":[)" + file("a", "1", "0cc175b9c0f1b6a831c399e26977266g") + "]}\na", 400,
       "请求解析失败: files[0].md5"},
      {R"({"files":[{"path":"a","size":1,"mtimeMs":1}]})"
       "\na",
       400, "请求解析失败: files[0].md5"},
      {R"({"files":[{"path":"a","size":1,"md5":")" + kMd5 +
           R"("}]})"
           "\na",
       400, "请求解析失败: files[0].mtimeMs"},
      {R"({"files":[{"size":1,"mtimeMs":1,"md5":")" + kMd5 +
           R"("}]})"
           "\na",
       400, "请求解析失败: files[0].path"},
      {R"({"files":[{"path":null,"size":1,"mtimeMs":1,"md5":")" + kMd5 +
           R"("}]})"
           "\na",
       400, "请求解析失败: files[0].path"},
      {R"({"files":[)" + file("a", "1") + "," + file("a", "1") + "]}\naa", 400,
       "请求解析失败: files[1].path: named twice"},
      {R"({"files":[)" + file("a\\u0000", "1") + "," + file("a\\u0000", "1") + "]}\naa", 400,
       "请求解析失败: files[1].path: named twice"},
      {R"({"files":{}})"
       "\n",
       400, "请求解析失败: files"},
      {R"({"file":[]})"
       "\n",
       400, "请求解析失败: files"},
      {R"([])"
       "\n",
       400, "请求解析失败: header: not an object"},
      {R"({"files":[]} x)"
       "\n",
       400, "请求解析失败: header: text after its value"},
      {std::string(R"({"files":[)") + '\0' + "]}\n", 400, "请求解析失败: header"},
      {R"({"files":[1]})"
       "\n",
       400, "请求解析失败: files[0]: not an object"},
      {R"({"files":)" + std::string(100, '[') + std::string(100, ']') + "}\n", 400, "请求解析失败: header"},
      {"\n", 400, "请求解析失败: header"},
      // Over a cap: the count, each size, their sum (sizes whose sum overflows too), the header.
      {sixtyFive, 413, "批量过大"},
      {many, 413, "批量过大"},
      {R"({"files":[)" + file("a", "4194305") + "]}\n", 413, "批量过大"},
      {R"({"files":[)" + file("a", "2097152") + "," + file("b", "2097153") + "]}\n", 413, "批量过大"},
      {R"({"files":[)" + file("a", "9223372036854775807") + "," + file("b", "9223372036854775807") + "]}\n",
       413, "批量过大"},
      {R"({"files":[],"pad":")" + std::string(300000, 'x') + "\"}\n", 413, "批量过大"},
      {std::string(300000, ' '), 413, "批量过大"},
  };
  for (const auto& c : cases) {
    std::vector<ManyFile> files;
    const auto bad = backup::decodeUploadMany(c.body, files);
    // Some bodies run to 300000 characters, so failure output shows only the start.
    const std::string shown = c.body.substr(0, 200);
    if (c.status == 0) {
      // The message is streamed only if the check fails, which means bad holds a refusal and can
      // be dereferenced.
      EXPECT_FALSE(bad) << shown << ": " << bad->message;
      continue;
    }
    ASSERT_TRUE(bad) << shown;
    EXPECT_EQ(bad->status, c.status) << shown;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(bad->message.rfind(c.error, 0), 0u) << shown << ": " << bad->message;
    // This must hold even when an earlier entry was good, as when files[1] repeats the name of
    // files[0].
    EXPECT_TRUE(files.empty()) << shown;
  }
}

// What the sender writes is read back as written, each file's bytes its own share of the body.
TEST(UploadMany, TheSendersBatchReadsBack) {
  // The path with a zero byte needs its length of 8, or it would end at "nul". The empty file in
  // the middle must not shift the next one's share: "abcde" splits into 3, 0 and 2 bytes. The
  // negative time and the upper-case digest must come back unchanged.
  const std::vector<ManyFile> sent = {
      {"DCIM/相册/a \"1\".jpg", 3, 1700000000000, kMd5, "abc"},
      {std::string("nul\0.txt", 8), 0, -5, "D41D8CD98F00B204E9800998ECF8427E", ""},
      {"<&>", 2, 0, kMd5, "de"}};
  std::string body = backup::encodeUploadManyHeader(sent);
  // The encoder writes only the header. The data has to follow in the same order, since the
  // decoder assigns bytes by the sizes listed there.
  for (const auto& f : sent) body.append(f.data);
  std::vector<ManyFile> back;
  ASSERT_FALSE(backup::decodeUploadMany(body, back));
  ASSERT_EQ(back.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(back[i].path, sent[i].path);
    EXPECT_EQ(back[i].size, sent[i].size);
    EXPECT_EQ(back[i].mtimeMs, sent[i].mtimeMs);
    EXPECT_EQ(back[i].md5, sent[i].md5);
    EXPECT_EQ(back[i].data, sent[i].data);
  }
}
