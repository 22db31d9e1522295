// The batch route against the real program: each way a batch can go, what each of its files
// was answered, what stands on the disk after it and what the phone's next check still asks for.
#include "backup/upload_many.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "backup/check_request.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using qstest::Client;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kT = 1700000000000;

// The program on a save directory of its own, with the "time" naming: files of one second and
// one extension are given one name, so a batch can hold two files for the same stored path.
class Program {
 public:
  Program() {
    exe_ = qstest::copyBinary(prog_.path());
    save_ = work_ / "save";
    qstest::writeFile(work_ / "config.json", R"({"naming": "time"})");
    port_ = qstest::freePort();
    proc_ = std::make_unique<qstest::Proc>(
        std::vector<std::string>{exe_, "-port", std::to_string(port_), "-dir", save_, "-cfg",
                                 work_ / "config.json", "-nogui"},
        work_.path(), std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path()}});
    EXPECT_TRUE(qstest::waitForPort(port_, 20s)) << proc_->stderrText();
  }
  ~Program() {
    proc_->signal(SIGKILL);
    proc_->wait(20s);
  }
  int port() const { return port_; }
  const std::string& save() const { return save_; }
  std::string log() const { return qstest::readFile(prog_ / "server.log"); }

 private:
  qstest::TempDir prog_, work_, runtime_;
  std::string exe_, save_;
  int port_ = 0;
  std::unique_ptr<qstest::Proc> proc_;
};

struct File {
  std::string path;
  std::string data;
  int64_t mtime = kT;
  std::string md5;  // empty: the data's own
};

std::string bodyOf(const std::vector<File>& files) {
  std::vector<backup::ManyFile> head;
  for (const auto& f : files)
    head.push_back({f.path,
                    static_cast<int64_t>(f.data.size()),
                    f.mtime,
                    f.md5.empty() ? qstest::md5Hex(f.data) : f.md5,
                    {}});
  std::string body = backup::encodeUploadManyHeader(head);
  for (const auto& f : files) body += f.data;
  return body;
}

// The contents of the files below the save directory (the manifest aside), and whether any
// upload's ".part" is among them.
std::multiset<std::string> contents(const std::string& save, bool& partSeen) {
  std::multiset<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(core::fsPath(save))) {
    if (!e.is_regular_file()) continue;
    const std::string name = qstest::genericUtf8(e.path().filename());
    if (name == "manifest.json" || name.rfind(".quillsafe", 0) == 0) continue;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) partSeen = true;
    out.insert(qstest::readFile(qstest::genericUtf8(e.path())));
  }
  return out;
}

// Sends the head and the first half of a body, then closes the connection.
void sendCut(int port, const std::string& body) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  const std::string head = "POST /api/upload-many?dev=P HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(head + body.substr(0, body.size() / 2)));
  std::this_thread::sleep_for(200ms);
  sock.close();
}

}  // namespace

TEST(UploadMany, EachBatchOutcomeOnDiskAndInTheNextCheck) {
  Program p;
  Client c(p.port());
  const auto bytes = [](size_t n, unsigned seed) { return qstest::randomBytes(n, seed); };
  std::vector<File> over(65);
  for (size_t i = 0; i < over.size(); ++i)
    over[i] = {"many/" + std::to_string(i) + ".jpg", bytes(10, 500 + i)};
  struct Row {
    std::string name;
    std::vector<File> files;
    enum class Send { whole, cut, raw } send = Send::whole;
    std::string raw;         // Send::raw: the body as it is
    int status = 200;        // the request's
    std::vector<int> each;   // with 200: each file's status
    std::string error = "";  // otherwise: the start of the refusal's text
  };
  const std::vector<Row> rows = {
      {"good",
       {{"DCIM/a.jpg", bytes(65536, 1), kT},
        {"DCIM/b.jpg", bytes(65536, 2), kT + 1000},
        {"c.png", bytes(7, 3), kT}},
       Row::Send::whole,
       "",
       200,
       {200, 200, 200}},
      // Another item at a.jpg's name (same second, same extension): stored beside it.
      {"clash", {{"DCIM/other.jpg", bytes(1000, 4), kT}}, Row::Send::whole, "", 200, {200}},
      {"the same stored path twice",
       {{"x/1.jpg", bytes(2000, 5), kT + 5000}, {"y/1.jpg", bytes(2001, 6), kT + 5000}},
       Row::Send::whole,
       "",
       200,
       {200, 200}},
      {"wrong MD5",
       {{"m/ok.jpg", bytes(3000, 7), kT + 7000},
        {"m/bad.jpg", bytes(3001, 8), kT + 8000, std::string(32, 'a')}},
       Row::Send::whole,
       "",
       200,
       {200, 422}},
      {"refused name",
       {{"n/ok.jpg", bytes(4000, 9), kT + 9000}, {"../n/out.jpg", bytes(4001, 10), kT + 10000}},
       Row::Send::whole,
       "",
       200,
       {200, 400}},
      {"empty file", {{"e/empty.txt", "", kT + 11000}}, Row::Send::whole, "", 200, {200}},
      {"65 files", over, Row::Send::whole, "", 413, {}, "批量过大"},
      {"4 MiB and one byte",
       {{"big/1.jpg", bytes(2 << 20, 11), kT + 12000}, {"big/2.jpg", bytes((2 << 20) + 1, 12), kT + 13000}},
       Row::Send::whole,
       "",
       413,
       {},
       "批量过大"},
      {"cut in the middle",
       {{"cut/1.jpg", bytes(100000, 13), kT + 14000}, {"cut/2.jpg", bytes(100000, 14), kT + 15000}},
       Row::Send::cut},
      // Longer than any batch within the caps can be: refused before it is read.
      {"a body past every cap",
       {},
       Row::Send::raw,
       std::string(backup::kManyMaxBody + 1, 'x'),
       413,
       {},
       "批量过大"},
      {"malformed header",
       {{"h/1.jpg", "abc", kT + 16000}},
       Row::Send::raw,
       R"({"files":[{"path":"h/1.jpg","size":3,"mtimeMs":1700000016000}]})"
       "\nabc",
       400,
       {},
       "请求解析失败: "},
  };
  std::multiset<std::string> onDisk;
  int stored = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.send == Row::Send::cut) {
      sendCut(p.port(), bodyOf(row.files));
    } else {
      const auto r =
          c.post("/api/upload-many?dev=P", row.send == Row::Send::raw ? row.raw : bodyOf(row.files));
      ASSERT_EQ(r.status, row.status) << r.body;
      const core::json j = r.json();
      if (row.status != 200) {
        EXPECT_EQ(j["error"].get<std::string>().rfind(row.error, 0), 0u) << r.body;
      } else {
        ASSERT_EQ(j["results"].size(), row.files.size()) << r.body;
        for (size_t i = 0; i < row.files.size(); ++i) {
          const core::json& res = j["results"][i];
          EXPECT_EQ(res["path"], row.files[i].path) << r.body;
          EXPECT_EQ(res["status"], row.each[i]) << r.body;
          EXPECT_EQ(res["ok"], row.each[i] == 200) << r.body;
          if (row.each[i] == 200) {
            EXPECT_EQ(res["received"], row.files[i].data.size()) << r.body;
          }
        }
        EXPECT_EQ(j["ok"], true);
      }
    }
    // On the disk: exactly the files answered 200 so far, nothing half-written.
    std::vector<backup::CheckItem> items;
    std::vector<bool> want;
    for (size_t i = 0; i < row.files.size(); ++i) {
      const bool ok = row.status == 200 && row.send == Row::Send::whole && row.each[i] == 200;
      if (ok) {
        onDisk.insert(row.files[i].data);
        ++stored;
      }
      const int64_t size = static_cast<int64_t>(row.files[i].data.size());
      items.push_back({row.files[i].path, size, row.files[i].mtime});
      want.push_back(!ok && row.files[i].path.rfind("..", 0) != 0);  // refused names are left out
    }
    bool partSeen = false;
    EXPECT_TRUE(contents(p.save(), partSeen) == onDisk);
    EXPECT_FALSE(partSeen);
    // The next check asks for exactly the files not stored.
    const auto check = c.post("/api/check", backup::encodeCheck("P", items));
    ASSERT_EQ(check.status, 200);
    std::vector<bool> asked(items.size(), false);
    const core::json need = check.json()["need"];
    for (const auto& n : need)
      for (size_t i = 0; i < items.size(); ++i)
        if (n["path"] == items[i].path) asked[i] = true;
    EXPECT_EQ(asked, want) << check.body;
  }
  // One line per stored file, one for the discarded one, as single uploads write them.
  const std::string log = p.log();
  int lines = 0;
  for (size_t at = log.find("✓ ["); at != std::string::npos; at = log.find("✓ [", at + 1)) ++lines;
  EXPECT_EQ(lines, stored) << log;
  EXPECT_NE(log.find("✗ MD5 不一致：m/bad.jpg"), std::string::npos) << log;
}
