/*
 * Holds the decoder of check replies that reads as it goes, transfer::decodeCheckReply, to what
 * readAsDocument takes from the same body. The first test asks only that the two agree over a
 * table of odd and broken answers, and then pins one plain answer. The second compares both with
 * batch caps written out in its table. The third writes a very long answer with the JSON writer
 * and checks that it stays within checkReplyLimit and decodes.
 */
#include "transfer/check_reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "fuzz/check_reply_reference.hpp"

namespace {

using backup::CheckItem;
using transfer::HeldByPeer;

using checkreply::readAsDocument;

// Turns a result into text, so a failed comparison can be read. An answer that does not tell
// differs from one with no items, which gives an empty string; an item with no value prints as
// held. Values 2, 99 and none become "2 99 held ".
std::string show(const std::optional<HeldByPeer>& h) {
  if (!h) return "(does not tell)";
  std::string s;
  for (const auto& v : *h) s += v ? std::to_string(*v) + " " : "held ";
  return s;
}

// Whatever the answer, the decoder that reads it as it goes takes from it what reading it as a
// document does: the same members by the same names, the same refusals.
TEST(CheckReply, ReadAsItGoesAsADocumentReadsIt) {
  // The third item has the path of the first but size 4, so an entry for F/1.txt with size 3 must
  // not count for it.
  const std::vector<CheckItem> items = {
      {"F/1.txt", 3, 5, {}}, {"F/2.txt", 100000, 7, {}}, {"F/1.txt", 4, 5, {}}};
  const std::string one = R"({"path":"F/1.txt","size":3,"mtimeMs":5,"received":2})";
  const std::string two = R"({"path":"F/2.txt","size":100000,"mtimeMs":7,"received":99})";
  // Starts with a comma and closes the answer's object, so it follows a finished need member. It
  // supplies the resume and src members that the cases further down vary or leave out.
  const std::string tail = R"(,"resume":true,"src":"pc"})";
  // n arrays inside one another: deep(2) is [[]].
  const auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The cases vary the letter case of names, repeat members, swap types, and break or extend the
  // text. 9223372036854775807 is the largest 64-bit signed value and the next case is one past it.
  // For depth, the answer, the need array and the entry take three levels, so deep(61) reaches 64
  // and deep(62) passes it; directly in the answer, deep(63) and deep(64) do the same. The case
  // that starts with a NUL gives its length, 8, since the text would otherwise end there.
  const std::string cases[] = {
      R"({"need":[)" + one + "," + two + "]" + tail,
      R"({"need":[],"resume":true,"src":"pc","src":"PC"})",
      R"({"need":[]}{"x":1})",
      R"( { "src" : "pc" , "x" : {"need":[]} , "need" : [ )" + one + R"( ] , "resume" : true } )",
      R"({"NEED":[)" + one + R"(],"Resume":true,"SRC":"pc"})",
      R"({"Need":[)" + one + R"(],"need":[)" + two + "]" + tail,
      R"({"need":[)" + two + R"(],"Need":[)" + one + "]" + tail,
      R"({"Need":[)" + one + R"(],"NEED":[)" + two + "]" + tail,
      R"({"need":[)" + one + R"(],"need":[)" + two + "]" + tail,
      R"({"need":[)" + one + R"(],"need":5)" + tail,
      R"({"need":5,"Need":[)" + one + "]" + tail,
      R"({"need":[)" + one + R"(],"Need":5)" + tail,
      R"({"need":[{"PATH":"F/1.txt","Size":3,"MTIMEMS":5,"Received":1}])" + tail,
      R"({"need":[{"path":"x","PATH":"F/1.txt","size":3,"mtimeMs":5}])" + tail,
      R"({"need":[{"Path":"F/2.txt","PATH":"F/1.txt","size":3,"mtimeMs":5,"received":1}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":1,"received":null}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":"1"}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":1.0}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":9223372036854775807}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":9223372036854775808}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":-9223372036854775808}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":[1]}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"Received":{"a":1},"received":1}])" + tail,
      R"({"need":[{"path":1,"size":3,"mtimeMs":5}])" + tail,
      R"({"need":[{"path":"F/1.txt","size":true,"mtimeMs":5}])" + tail,
      R"({"need":[{"path":"F/1.txt\u0000","size":3,"mtimeMs":5}])" + tail,
      R"({"need":[{"size":3,"mtimeMs":5},{},{"path":null,"size":null}])" + tail,
      // Nested as deep as a value may go (64 levels with the answer and the entry), and deeper.
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":1,"x":)" + deep(61) + "}]" + tail,
      R"({"need":[{"path":"F/1.txt","size":3,"mtimeMs":5,"received":1,"x":)" + deep(62) + "}]" + tail,
      R"({"need":[null])" + tail,
      R"({"need":[)" + one + R"(,[]])" + tail,
      R"({"need":[)" + one + R"(,3])" + tail,
      R"({"need":null)" + tail,
      R"({"need":{})" + tail,
      R"({"need":[]})",
      R"({"need":[],"resume":false,"src":"pc"})",
      R"({"need":[],"resume":1,"src":"pc"})",
      R"({"need":[],"resume":"true","src":"pc"})",
      R"({"need":[],"resume":true,"RESUME":false,"src":"pc"})",
      R"({"need":[],"Resume":true,"RESUME":false,"src":"pc"})",
      R"({"need":[],"resume":true,"src":"PC"})",
      R"({"need":[],"resume":true,"src":null})",
      R"({"need":[],"resume":true,"src":["pc"]})",
      R"({"need":[],"x":)" + deep(63) + tail,
      R"({"need":[],"x":)" + deep(64) + tail,
      deep(100000),
      "[" + tail,
      "null",
      "",
      "5",
      std::string("\0{\"need\xff", 8),
      R"({"need":[])" + tail + " x",
      R"({"need":[])" + tail + "  \n",
      R"({"need":[],"resume":true,"src":"pc")",
  };
  for (const auto& body : cases) {
    const auto streamed = transfer::decodeCheckReply(body, items);
    const auto whole = readAsDocument(body, items);
    // Agreement alone would not show a mistake both readers share, so the plain answer after the
    // loop is compared with fixed text.
    EXPECT_EQ(show(streamed), show(whole)) << body;
  }
  // The plain answer, for what it tells.
  EXPECT_EQ(show(transfer::decodeCheckReply(R"({"need":[)" + one + "," + two + "]" + tail, items)),
            "2 99 held ");
}

// The batch route's caps: read only from an answer that tells, by the same rules as a document.
TEST(CheckReply, BatchCapsAreReadAsADocumentReadsThem) {
  // The need list in head is empty, so the single item is held and the caps are all that changes
  // between cases.
  const std::vector<CheckItem> items = {{"F/1.txt", 3, 5, {}}};
  // Left open on purpose: the loop adds the case's members and the closing brace.
  const std::string head = R"({"need":[],"resume":true,"src":"pc")";
  struct Case {
    std::string many;  // the member(s) after head
    // No value means that no caps are offered. Names match in any letter case, and of repeated
    // members the last one counts: maxFiles 1 and then 9 gives 9, and a later uploadMany of true
    // takes back the caps before it. Both caps must be whole positive numbers, so 0, -1, 64.0 and
    // 18446744073709551615, which is past the signed 64-bit range, give none. An uploadMany inside
    // another member is not looked at.
    std::optional<transfer::BatchCaps> caps;
  } cases[] = {
      {R"(,"uploadMany":{"maxBytes":4194304,"maxFiles":64})", transfer::BatchCaps{4194304, 64}},
      {R"(,"UploadMany":{"MAXBYTES":10,"maxfiles":2})", transfer::BatchCaps{10, 2}},
      {R"(,"uploadMany":{"maxBytes":1,"maxFiles":1,"maxFiles":9})", transfer::BatchCaps{1, 9}},
      {R"(,"uploadMany":{"maxBytes":5,"maxFiles":5},"uploadMany":true)", std::nullopt},
      {R"(,"uploadMany":true,"uploadMany":{"maxBytes":5,"maxFiles":5})", transfer::BatchCaps{5, 5}},
      {"", std::nullopt},
      {R"(,"uploadMany":true)", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":4194304})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":0,"maxFiles":64})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":-1,"maxFiles":64})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":4194304,"maxFiles":64.0})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":18446744073709551615,"maxFiles":64})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":"4194304","maxFiles":64})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":{"a":1},"maxFiles":64})", std::nullopt},
      {R"(,"uploadMany":{"maxBytes":null,"maxFiles":64})", std::nullopt},
      {R"(,"uploadMany":[4194304,64])", std::nullopt},
      {R"(,"x":{"uploadMany":{"maxBytes":5,"maxFiles":5}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string body = head + c.many + "}";
    std::optional<transfer::BatchCaps> streamed, whole;
    // Malformed caps must not spoil the rest: the answer still tells which files are held.
    EXPECT_TRUE(transfer::decodeCheckReply(body, items, &streamed)) << body;
    (void)readAsDocument(body, items, &whole);
    // Each reader is compared with the written caps instead of with the other, so a mistake they
    // share fails too.
    EXPECT_EQ(streamed, c.caps) << body;
    EXPECT_EQ(whole, c.caps) << body;
  }
  // An answer that does not tell offers nothing either.
  std::optional<transfer::BatchCaps> caps = transfer::BatchCaps{1, 1};
  // The caps here are well formed, but resume and src are missing. caps starts out filled, so the
  // check after this shows that the decoder clears it and does not merely leave it alone.
  EXPECT_FALSE(
      transfer::decodeCheckReply(R"({"need":[],"uploadMany":{"maxBytes":5,"maxFiles":5}})", items, &caps));
  EXPECT_FALSE(caps);
}

// An honest answer at its longest is read, however much its names grow when escaped: every item
// needed, names of characters the writer escapes six bytes long (and bytes that are not UTF-8,
// which it writes as a character of three), numbers at their longest.
TEST(CheckReply, TheLongestHonestAnswerIsWithinTheLimit) {
  std::vector<CheckItem> items;
  // A name of 240 characters at six bytes each takes 1440 bytes in the answer, and 80 bytes of
  // \xff at three each take 240. The name with a NUL inside needs its length given, or it would
  // stop at "a".
  const std::string hostile[] = {std::string(240, '&'),           std::string(240, '<'),
                                 std::string(240, '\x01'),        std::string(80, '\xff'),
                                 "\xe2\x80\xa8\xe2\x80\xa9",      std::string("a\0b", 3),
                                 "\"\\/" + std::string(200, '>'), "照片/新的.jpg"};
  // The eight names take turns, and the number at the end keeps every path different. Taking i by
  // 2 and by 3 brings each pairing of the extreme sizes and times within six items. INT64_MIN is
  // the longest number to write, at 20 characters with its sign.
  for (int i = 0; i < 400; ++i)
    items.push_back({hostile[i % std::size(hostile)] + std::to_string(i),
                     i % 2 ? INT64_MIN : INT64_MAX,
                     i % 3 ? INT64_MIN : INT64_MAX,
                     {}});
  std::string answer;
  core::JsonWriter jw(answer);
  jw.beginObject().key("need").beginArray();
  for (const auto& it : items)
    jw.beginObject()
        .key("path")
        .value(it.path)
        .key("size")
        .value(it.size)
        .key("mtimeMs")
        .value(it.mtimeMs)
        .key("received")
        .value(INT64_MIN)
        .endObject();
  jw.endArray().key("resume").value(true).key("src").value("pc").endObject().finish();
  // 256u << 10 is 262144 bytes. Without this check a short answer could pass the limit below and
  // prove nothing.
  ASSERT_GT(answer.size(), 256u << 10);  // far past any slack
  // The limit is worked out from the items alone, before an answer is seen, so it has to allow for
  // the escaping.
  EXPECT_LE(answer.size(), transfer::checkReplyLimit(items));
  const auto held = transfer::decodeCheckReply(answer, items);
  // An assertion that stops the test, because the loop below reads through held.
  ASSERT_TRUE(held);
  for (size_t i = 0; i < items.size(); ++i) {
    // This passes over one name in eight, 50 of the 400: the path in the answer no longer equals
    // the item's, so the entry cannot be matched to it.
    if (items[i].path.find('\xff') != std::string::npos) continue;  // written back as another name
    // Results stand in the order of items, whatever the names look like in the answer.
    EXPECT_EQ((*held)[i], INT64_MIN) << i;
  }
}

}  // namespace
