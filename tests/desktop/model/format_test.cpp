// The window's texts: sizes, durations, status words, value readers, parent folders, and the
// views made of good and malformed replies.
#include "shell/model/format.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shell/model/views.hpp"

using shell::json;

// The unit is picked from the raw count before any rounding. KB is cut to a whole number, so
// 1048575 B (1023.999 KB) reads 1023 KB, while MB is rounded to one decimal, so 1073741823 B reads
// 1024.0 MB and not 1.00 GB. Negative counts stay in bytes, whatever their size.
TEST(Format, FmtSize) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KB"},
               {1048575, "1023 KB"},
               {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"},
               {1073741824, "1.00 GB"},
               {-5, "-5 B"},
               {1572864, "1.5 MB"},
               {5368709120, "5.00 GB"},
               {1288490189, "1.20 GB"},
               {INT64_MIN, "-9223372036854775808 B"}};
  for (const auto& c : cases) EXPECT_EQ(shell::fmtSize(c.n), c.want) << c.n;
}

// Hours are not folded into days: 360000 s is 100 hours and takes three digits. 3661 s is 1 h, 1
// min and 1 s, which shows the zero padding of each part.
TEST(Format, FmtDuration) {
  struct Case {
    int64_t sec;
    const char* want;
  } cases[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"}, {86399, "23:59:59"}, {360000, "100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(shell::fmtDuration(c.sec), c.want) << c.sec;
}

// One function words both the sending job's states and the receiving request's states. The match
// is exact, so "Done" with a capital, an unknown word and an empty text come back unchanged
// instead of failing.
TEST(Format, StatusCN) {
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {{"waiting", "等待对方接收"},
               {"uploading", "发送中"},
               {"done", "✅ 完成"},
               {"failed", "❌ 失败"},
               {"cancelled", "已取消"},
               {"rejected", "对方拒绝"},
               {"approved", "接收中"},
               {"pending", "等待确认"},
               {"Done", "Done"},
               {"paused", "paused"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(shell::statusCN(c.status), c.want) << c.status;
  // In words where emoji would draw as boxes.
  EXPECT_EQ(shell::statusCN("done", shell::kTextMarks), "完成");
  EXPECT_EQ(shell::statusCN("failed", shell::kTextMarks), "失败");
  // Text marks also leave out the 📁 that the window test sees in front of folder rows.
  EXPECT_EQ(shell::browseRow({"照片", "/p/照片", true}, shell::kTextMarks), "照片");
}

// Pins how loosely typed reply values are read. toInt64 cuts fractions toward zero (-2.9 gives
// -2), clamps what 64 signed bits cannot hold (1e30 gives INT64_MAX) and gives 0 for anything that
// is not a number, even the string "7". toStr gives a string without its quotes, an empty text for
// null or an absent member, and JSON text for lists and objects.
TEST(Format, ToInt64AndToStr) {
  json doc = json::parse(R"({"i":42,"neg":-7,"f":2.9,"nf":-2.9,"whole":3.0,"big":1e30,"nbig":-1e30,
    "huge":18446744073709551615,"tenth":0.1,"e21":1e21,"s":"7","t":true,"f0":false,"n":null,
    "l":[1,"a"],"o":{"a":1}})");
  struct Case {
    const char* key;  // nullptr: an absent member
    int64_t asInt;
    const char* asText;
  } cases[] = {
      {"i", 42, "42"},
      {"neg", -7, "-7"},
      {"f", 2, "2.9"},
      {"nf", -2, "-2.9"},
      {"whole", 3, "3"},
      {"big", INT64_MAX, "1e+30"},
      {"nbig", INT64_MIN, "-1e+30"},
      {"huge", INT64_MAX, "18446744073709551615"},
      {"tenth", 0, "0.1"},
      {"e21", INT64_MAX, "1e+21"},
      {"s", 0, "7"},
      {"t", 0, "true"},
      {"f0", 0, "false"},
      {"n", 0, ""},
      {"l", 0, R"([1,"a"])"},
      {"o", 0, R"({"a":1})"},
      {nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    // Looking up a key the document lacks yields a null pointer, so this case also proves that
    // both readers accept null.
    const json* v = c.key ? core::member(doc, c.key) : core::member(doc, "missing");
    EXPECT_EQ(shell::toInt64(v), c.asInt) << (c.key ? c.key : "absent");
    EXPECT_EQ(shell::toStr(v), c.asText) << (c.key ? c.key : "absent");
  }
  // Asking a list for a named member gives null too, not an exception, so a reply of the wrong
  // shape reads like one with the member absent.
  EXPECT_EQ(core::member(json::array({1}), "a"), nullptr);
}

// An empty result means there is no folder above, which the window shows as its root list. A
// trailing separator is not a level of its own: /home/me/ leads to /home, the same as /home/me.
// Doubled separators collapse, so /a//b leads to /a.
TEST(Format, ParentPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
#ifdef _WIN32
      // A drive root is its own parent, so it leads to the drive list.
      {"C:\\", ""},
      {"C:\\Users", "C:\\"},
      {"C:\\Users\\me", "C:\\Users"},
      {"C:\\Users\\me\\", "C:\\Users"},
      {"D:/a/b", "D:\\a"},
      {"\\\\nas\\share\\photos", "\\\\nas\\share\\"},
      {"name", ""},
#else
      {"/", ""},       {"/home", "/"}, {"/home/me", "/home"}, {"/home/me/", "/home"},
      {"/a//b", "/a"}, {"//", ""},     {"name", ""},          {"/a/b/c.txt", "/a/b"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(shell::parentPath(c.path), c.want) << c.path;
}

// A wrong type costs only its own field or entry: list entries that are not objects (7, "junk")
// vanish, and numbers fall back to 0. In the first reply 1572864 B/s over 1048576 gives 1.5 MB/s
// and 512 of 2048 gives 25%. A total of 0 reads 0% instead of dividing by zero, and a share above
// the total is not capped: 9e18 of 3e18 reads 300%.
TEST(View, StatsFromGoodAndMalformedReplies) {
  struct Case {
    const char* body;
    std::vector<std::string> labels;  // ip, dir, uptime, speed, files, total, session, firewall
    std::vector<std::string> rows;
  } cases[] = {
      {R"({"ips":["192.168.1.5","10.0.0.2"],"port":9420,"saveRoot":"/srv/b","uptimeSec":3661,"speedBps":1572864,
           "fileCount":12,"totalSize":1073741824,"sessionBytes":2048,
           "active":[{"path":"A/x.jpg","sent":512,"total":2048},{"path":"A/z.bin","sent":5,"total":0},7],
           "recent":[{"path":"A/y.mp4","size":1048576,"at":"10:11:12"},"junk"],"firewall":"missing"})",
       {"192.168.1.5:9420  10.0.0.2:9420", "/srv/b", "01:01:01", "1.5 MB/s", "12", "1.00 GB", "2 KB",
        "missing"},
       {"⟳ A/x.jpg  512 B / 2 KB  25%", "⟳ A/z.bin  5 B / 0 B  0%", "✓ A/y.mp4  1.0 MB  10:11:12"}},
      {R"({"ips":null,"recent":null,"active":[],"firewall":"present"})",
       {"未检测到局域网 IP", "", "00:00:00", "0.0 MB/s", "0", "0 B", "0 B", "present"},
       {"（暂无传输记录）"}},
      {R"({"ips":"192.168.1.5","port":"9420","saveRoot":5,"uptimeSec":"x","speedBps":true,"fileCount":[1],
           "totalSize":{"a":1},"sessionBytes":null,"active":{"path":"p"},"recent":"r","firewall":false})",
       {"未检测到局域网 IP", "5", "00:00:00", "0.0 MB/s", "0", "0 B", "0 B", "unknown"},
       {"（暂无传输记录）"}},
      {R"({"ips":[5],"port":80.7,"active":[{"path":null,"sent":"1","total":"2"},{"sent":9e18,"total":3e18}]})",
       {"5:80", "", "00:00:00", "0.0 MB/s", "0", "0 B", "0 B", "unknown"},
       {"⟳   0 B / 0 B  0%", "⟳   8381903171.54 GB / 2793967723.85 GB  300%"}},
      // Truncated toward zero, and exact where sent * 100 passes 64 bits (42.99999999999999999989).
      {R"({"active":[{"path":"n","sent":-5,"total":3},
                     {"path":"h","sent":3966049975847553597,"total":9223372036854775807}]})",
       {"未检测到局域网 IP", "", "00:00:00", "0.0 MB/s", "0", "0 B", "0 B", "unknown"},
       {"⟳ n  -5 B / 3 B  -166%", "⟳ h  3693671874.56 GB / 8589934592.00 GB  42%"}},
  };
  for (const auto& c : cases) {
    shell::StatsView v = shell::statsView(json::parse(c.body));
    EXPECT_EQ(
        (std::vector<std::string>{v.ip, v.dir, v.uptime, v.speed, v.files, v.total, v.session, v.firewall}),
        c.labels)
        << c.body;
    EXPECT_EQ(v.transfers, c.rows) << c.body;
  }
}

// A request without fields still makes a row with blanks and zeros, while an absent or misshapen
// list gives the placeholder row. For sending, an empty job object counts as a job with blank
// values, but a job that is null, a list or absent reads 空闲.
TEST(View, IncomingAndSendFromGoodAndMalformedReplies) {
  struct RecvCase {
    const char* body;
    std::vector<std::string> rows;
  } recv[] = {
      {R"({"requests":[{"from":"PC-A","fileCount":3,"totalBytes":1536,"status":"approved"},
                       {"from":"PC-B","fileCount":1,"totalBytes":0,"status":"pending"},"x",
                       {"from":"PC-C","fileCount":2.0,"totalBytes":5,"status":"done"}]})",
       {"来自 PC-A · 3 个文件 · 1 KB · 接收中", "来自 PC-B · 1 个文件 · 0 B · 等待确认",
        "来自 PC-C · 2 个文件 · 5 B · ✅ 完成"}},
      {R"({"requests":[]})", {"（当前没有接收任务）"}},
      {R"({"requests":{"from":"x"}})", {"（当前没有接收任务）"}},
      {R"({"requests":[{}]})", {"来自  · 0 个文件 · 0 B · "}},
  };
  for (const auto& c : recv) EXPECT_EQ(shell::receiveView(json::parse(c.body)).rows, c.rows) << c.body;

  struct SendCase {
    const char* body;
    int bar;
    const char* line;
  } send[] = {
      {R"({"job":{"progress":40,"status":"uploading","sentBytes":2097152,"totalBytes":5242880,"speedBps":1048576}})",
       40, "发送中 · 2.0 MB / 5.0 MB · 40% · 1.0 MB/s"},
      {R"({"job":{"progress":100,"status":"done","sentBytes":10,"totalBytes":10,"speedBps":0}})", 100,
       "✅ 完成 · 10 B / 10 B · 100% · 0.0 MB/s"},
      {R"({"job":{"progress":100,"status":"done","sentBytes":10,"totalBytes":10,"speedBps":5,"skippedFiles":3}})",
       100, "✅ 完成 · 10 B / 10 B · 100% · 0.0 MB/s · 已存在 3 个"},
      {R"({"job":{"progress":250,"status":"odd"}})", 100, "odd · 0 B / 0 B · 250% · 0.0 MB/s"},
      {R"({"job":{}})", 0, " · 0 B / 0 B · 0% · 0.0 MB/s"},
      {R"({"job":null})", 0, "空闲"},
      {R"({"job":[1]})", 0, "空闲"},
      {R"({})", 0, "空闲"},
  };
  // The bar and the line treat progress differently: 250 is capped at 100 for the bar, yet the
  // line still says 250%. The count of skipped files is added to the line only in the case whose
  // reply carries it.
  for (const auto& c : send) {
    shell::SendView v = shell::sendView(json::parse(c.body));
    EXPECT_EQ(v.bar, c.bar) << c.body;
    EXPECT_EQ(v.line, c.line) << c.body;
  }
}

// A receive row knows its request; the files of a request are added page by page, and a reply
// that is not a page says why nothing was added.
TEST(View, VerifyProblemsFromGoodAndMalformedReplies) {
  // The problems flag changes the wording to 问题文件. The same structure without it lists the files
  // of a request.
  shell::RequestFiles f;
  f.problems = true;
  // 2026-12-17 12:00 UTC: the 17th in every zone within twelve hours of it.
  shell::addProblemsPage(f, json::parse(R"({"ok":true,"problemCount":3,"problems":[
      {"device":"P","path":"P/a.jpg","outcome":"damaged","found":1797508800000},"x",
      {"path":"P/<b>.jpg","outcome":"missing","found":1797508800000}]})"));
  EXPECT_EQ(f.rows, (std::vector<std::string>{"P/a.jpg  损坏  12月17日", "P/<b>.jpg  缺失  12月17日"}));
  // The stray "x" is dropped, so two rows stand against a reported count of three, and that gap is
  // what keeps more true.
  EXPECT_EQ(f.status, "已列出 2 / 3 个问题文件");
  EXPECT_TRUE(f.more);
  shell::RequestFiles none;
  shell::addProblemsPage(none, json::parse(R"({"ok":true,"problemCount":0,"problems":[]})"));
  EXPECT_EQ(none.status, "没有发现问题文件");
  EXPECT_FALSE(none.more);
  // Works on a copy, so the rows after the unusable page can be compared with those before it.
  shell::RequestFiles g = f;
  shell::addProblemsPage(g, json::parse(R"({"ok":true,"problems":{}})"));
  EXPECT_EQ(g.rows, f.rows);
  EXPECT_EQ(g.status, "读取失败");
  // The button's text depends on running: the refresher test sees 停止校验 for a pass under way.
  EXPECT_EQ(shell::verifyView(json::parse(R"({"line":"尚未校验","running":false})")).button, "立即校验");
}

TEST(View, RequestFilesFromGoodAndMalformedReplies) {
  // The stray "x" takes no slot, so requests stays in step with the rows shown: PC-B is entry 1,
  // with an empty id because its reply has none.
  const auto recv = shell::receiveView(json::parse(
      R"({"requests":[{"id":"17","from":"PC-A","fileCount":450},"x",{"from":"PC-B","fileCount":1}]})"));
  ASSERT_EQ(recv.requests.size(), 2u);
  EXPECT_EQ(recv.requests[0].id, "17");
  EXPECT_EQ(recv.requests[0].title, "来自 PC-A 的 450 个文件");
  EXPECT_EQ(recv.requests[1].id, "");
  // The view still has its placeholder row here, but no request stands behind it.
  EXPECT_TRUE(shell::receiveView(json::parse(R"({"requests":[]})")).requests.empty());

  shell::RequestFiles f{"17", "t"};
  shell::addFilesPage(f, json::parse(R"({"ok":true,"fileCount":3,"files":[
      {"path":"Trip/a.jpg","size":2048,"mtimeMs":1,"arrived":true},"x",
      {"path":"Trip/<b>.jpg","size":5,"arrived":false}]})"));
  EXPECT_EQ(f.rows, (std::vector<std::string>{"Trip/a.jpg  2 KB  已收到", "Trip/<b>.jpg  5 B  未收到"}));
  // The count comes from the reply's fileCount of 3 and the 2 from the rows actually added, since
  // "x" is skipped.
  EXPECT_EQ(f.status, "已列出 2 / 3 个文件");
  EXPECT_TRUE(f.more);
  struct Case {
    const char* what;
    std::optional<json> reply;
    const char* status;
  } cases[] = {
      {"no answer", std::nullopt, "读取失败"},
      {"a refusal", json::parse(R"({"ok":false,"error":"请求不存在或已过期"})"), "请求不存在或已过期"},
      {"files not a list", json::parse(R"({"ok":true,"fileCount":3,"files":{}})"), "读取失败"},
  };
  // Each case starts from a fresh copy of the two-row list. A failed page must change the status
  // alone, taking the service's own error text when the reply has one.
  for (const auto& c : cases) {
    shell::RequestFiles g = f;
    shell::addFilesPage(g, c.reply);
    EXPECT_EQ(g.rows, f.rows) << c.what;
    EXPECT_EQ(g.status, c.status) << c.what;
    EXPECT_TRUE(g.more) << c.what;  // it may be asked again
  }
  // The new page is appended to the rows already there, 2 + 1 = 3. That reaches fileCount, so
  // there is nothing more to ask for.
  shell::addFilesPage(f, json::parse(R"({"ok":true,"fileCount":3,"files":[{"path":"z","size":1}]})"));
  EXPECT_EQ(f.rows.size(), 3u);
  EXPECT_EQ(f.status, "已列出 3 / 3 个文件");
  EXPECT_FALSE(f.more);
  // A page that brings nothing ends the reading, whatever the count says.
  shell::RequestFiles h{"1", "t"};
  shell::addFilesPage(h, json::parse(R"({"ok":true,"fileCount":99,"files":[]})"));
  EXPECT_FALSE(h.more);
}
