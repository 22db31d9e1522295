/*
 * Gives tests their scratch folders, files, HTTP client, in-process server and child processes. A
 * TestService starts the server inside a TempDir of its own and reads back the port it got, which
 * a Client can then connect to with blocking calls. Proc instead runs a program as a child, once
 * for Windows and once for POSIX, and both forms report its end through status_, which stays empty
 * until the end is known. A child's stderr goes to a file in its working folder, read by
 * stderrText and removed with the Proc.
 */
#include "support/support.hpp"

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "backup/md5.hpp"
#include "backup/protocol.hpp"
#include "core/paths.hpp"
#include "http/query.hpp"
#include "platform/files.hpp"

namespace qstest {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  // Forward slashes on every system: tests append names with "/".
  const std::string base = core::utf8Of(fs::temp_directory_path());
  std::random_device rd;
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "qs-test-%08x", rd());
    path_ = core::joinPath(base, name);
    // create_directory returns false when the name is already taken, and the loop draws another;
    // other failures throw. The folder is therefore this object's own, which the recursive removal
    // in the destructor relies on.
    if (fs::create_directory(core::fsPath(path_))) break;
  }
}

std::string TempDir::operator/(const std::string& rel) const {
#ifdef _WIN32
  // The system's own separator, as the service writes its paths.
  std::string out = path_ + "\\" + rel;
  // The base is converted along with rel, since the constructor keeps path_ with forward slashes.
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
#else
  return path_ + "/" + rel;
#endif
}

TempDir::~TempDir() {
  // The error code keeps a file that cannot be removed from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(core::fsPath(path_), ec);
}

std::string genericUtf8(const fs::path& rel) {
  // u8string holds char8_t, a type of its own, so the bytes are copied over unchanged as char.
  const std::u8string s = rel.generic_u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
  std::ifstream in(core::fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  // Missing parent folders are made first, because opening a stream creates only the file itself.
  fs::create_directories(core::fsPath(path).parent_path());
  std::ofstream out(core::fsPath(path), std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) { return fs::exists(core::fsPath(path)); }

std::string randomBytes(size_t n, unsigned seed) {
  // The same n and seed give the same bytes on every run, so a test can make the data again
  // instead of keeping it. For n = 19 the first loop copies two whole draws and the second takes
  // the low byte of three more.
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

std::string md5Hex(const std::string& data) { return backup::md5Hex(data); }

// The false turns exceptions off: a body that is not JSON gives a discarded value instead of a
// throw.
core::json Reply::json() const { return core::json::parse(body, nullptr, false); }

// An empty sock means there is no connection and the next request must make one. buf lives as long
// as the connection because a read may take in more bytes than the response it was for.
struct Client::Impl {
  asio::io_context ioc;
  std::optional<tcp::socket> sock;
  boost::beast::flat_buffer buf;
  int port;
  std::string host;
  std::string bindAddr;

  void connect() {
    sock.emplace(ioc);
    sock->open(tcp::v4());
    // With bindAddr set, the connection both comes from and goes to that address, so the server
    // sees it as the peer instead of 127.0.0.1. Port 0 leaves the source port to the system.
    if (!bindAddr.empty()) sock->bind(tcp::endpoint(asio::ip::make_address(bindAddr), 0));
    std::string target = bindAddr.empty() ? "127.0.0.1" : bindAddr;
    sock->connect(tcp::endpoint(asio::ip::make_address(target), static_cast<uint16_t>(port)));
    // Bytes left over from the previous connection would otherwise be parsed as the start of the
    // next response.
    buf.clear();
  }
};

Client::Client(int port, std::string host, std::string bindAddr) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->host = std::move(host);
  impl_->bindAddr = std::move(bindAddr);
}

Client::~Client() = default;

Reply Client::request(const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  // The server may have closed a kept connection since the last request, which shows only when the
  // write or read fails. The first failure drops the socket and tries once more over a new one;
  // the second throws. A request whose reply was lost can thus reach the server twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!impl_->sock) impl_->connect();
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    bool hostSet = false;
    for (const auto& [k, v] : headers) {
      req.set(k, v);
      if (boost::beast::iequals(k, "host")) hostSet = true;
    }
    // A Host given by the caller, in any letter case, is kept; this is the default.
    if (!hostSet) req.set(bhttp::field::host, impl_->host + ":" + std::to_string(impl_->port));
    req.body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(*impl_->sock, req, ec);
    bhttp::response_parser<bhttp::string_body> p;
    // Raises the parser's default limit to 4 GiB, so large downloads are not refused.
    p.body_limit(1ull << 32);
    if (!ec) bhttp::read(*impl_->sock, impl_->buf, p, ec);
    if (ec) {
      impl_->sock.reset();
      if (attempt == 0) continue;
      throw std::runtime_error("request failed: " + ec.message());
    }
    auto res = p.release();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(tolower(c));
      // When a header is repeated, the last value replaces the earlier ones.
      r.headers[name] = std::string(f.value());
    }
    // After an answer that ends the connection, the next request connects anew at once instead of
    // failing first.
    if (!res.keep_alive()) impl_->sock.reset();
    return r;
  }
  throw std::runtime_error("unreachable");
}

std::string uploadTarget(const std::string& path, const std::string& dev, int64_t offset, int64_t total,
                         int64_t mtime, const std::string& md5, const std::string& extra) {
  backup::UploadArgs a;
  a.path = path;
  a.dev = dev;
  a.offset = offset;
  a.total = total;
  a.mtime = mtime;
  a.md5 = md5;
  std::string t = "/api/upload?" + backup::formatUpload(a);
  // extra is appended as it stands, so it must already be encoded, as in "a=1&b=2".
  if (!extra.empty()) t += "&" + extra;
  return t;
}

TestService::TestService() : TestService(Options{}) {}

TestService::TestService(Options o) {
  // The default save folder lies below dir_ and goes away with it. dir_ is declared before srv_,
  // so the server is destroyed before its folder is removed.
  saveDir_ = o.saveDir.empty() ? dir_ / "save" : o.saveDir;
  fs::create_directories(saveDir_);
  app::ServiceOptions so;
  so.cfg.httpPort = 0;
  so.cfg.naming = o.naming;
  so.cfg.udpPort = 0;  // an ephemeral port: many services share one namespace in tests
  so.exeDir = dir_.path();
  so.saveDir = saveDir_;
  so.logPath = dir_ / "server.log";
  so.housekeeping = o.housekeeping;
  so.idleTimeoutMs = o.idleTimeoutMs;
  so.limits = o.limits;
  so.update = o.update;
  so.hooks = o.hooks;
  so.batchRoute = o.batchRoute;
  srv_ = std::make_unique<app::Server>(so);
  std::string err;
  if (!srv_->start(err)) throw std::runtime_error("service did not start: " + err);
  srv_->serve();
  // Port 0 was asked for, so the number in use is known only once the service has started.
  port_ = srv_->port();
}

TestService::~TestService() { srv_->stop(); }

std::string TestService::logText() const { return readFile(dir_ / "server.log"); }

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& s) { return core::fsPath(s).wstring(); }

// One argument as CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& a) {
  // An empty argument needs the quotes too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: n of them become 2n + 1 there, the last one
    // escaping the quote, and stay n elsewhere. So a\"b is written with three backslashes before
    // its quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

Proc::Proc(const std::vector<std::string>& args, const std::string& cwd,
           const std::map<std::string, std::string>& env) {
  // The object's address in the name keeps children that run in the same folder from sharing a
  // file.
  errPath_ = cwd + "/.stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  std::wstring cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(wide(a));
  // The environment block: this process's, with the test's entries in place of its own.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring kv = e;
      // The search starts at 1 because Windows keeps entries whose name itself begins with "=":
      // "=C:=C:\x" splits into "=C:" and "C:\x".
      size_t eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) vars[wide(k)] = wide(v);
  std::wstring envBlock;
  // Each entry ends in a NUL and one more ends the block, as in A=1, NUL, B=2, NUL, NUL.
  for (const auto& [k, v] : vars) envBlock += k + L"=" + v + L'\0';
  envBlock += L'\0';

  // TRUE makes the two handles inheritable; without it the child could not use them as its
  // standard streams.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = ::CreateFileW(wide(errPath_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const std::wstring dir = wide(cwd);
  // CreateProcessW may write into the command line, hence the mutable buffer. The new console
  // keeps a Ctrl+C sent by signal to the child away from the test process.
  if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE, envBlock.data(), dir.c_str(), &si,
                       &pi)) {
    ::CloseHandle(pi.hThread);
    handle_ = pi.hProcess;
    pid_ = static_cast<long>(pi.dwProcessId);
  } else {
    // The same status the POSIX child exits with when it cannot run the program.
    status_ = 127;
  }
  if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
}

Proc::~Proc() {
  if (handle_) {
    // Termination is not immediate, so the end is awaited before the stderr file, which the child
    // holds open, is removed.
    if (!status_) {
      ::TerminateProcess(handle_, 128 + SIGKILL);
      ::WaitForSingleObject(handle_, 10000);
    }
    ::CloseHandle(handle_);
  }
  std::error_code ec;
  fs::remove(core::fsPath(errPath_), ec);
}

std::optional<int> Proc::wait(std::chrono::milliseconds limit) {
  // Without a handle the child never started, and status_ already holds 127.
  if (status_ || !handle_) return status_;
  if (::WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(handle_, &code);
  status_ = static_cast<int>(code);
  return status_;
}

void Proc::signal(int sig) {
  if (!handle_ || status_) return;
  // 128 + 9 = 137 is also what the POSIX wait reports for a killed child.
  if (sig == SIGKILL) {
    ::TerminateProcess(handle_, 128 + SIGKILL);
    return;
  }
  // Ctrl+C at the child's own console, pressed by a helper (tests/support/console_ctrl_c.cpp).
  Proc press({QS_CONSOLE_CTRL_C, std::to_string(pid_)}, core::utf8Of(fs::temp_directory_path()));
  press.wait(std::chrono::seconds(10));
}
#else
Proc::Proc(const std::vector<std::string>& args, const std::string& cwd,
           const std::map<std::string, std::string>& env) {
  errPath_ = cwd + "/.stderr-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  pid_ = fork();
  if (pid_ == 0) {
    // _exit leaves without running the exit handlers or flushing the stream buffers copied from
    // the test process.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int fd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, and a relative program name is resolved after the chdir, so from
    // cwd.
    execv(argv[0], argv.data());
    _exit(127);
  }
}

Proc::~Proc() {
  // The pid test matters after a failed fork: kill with -1 would signal every process it may. The
  // waitpid keeps the killed child from staying behind as a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  ::unlink(errPath_.c_str());
}

std::optional<int> Proc::wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is passed on as it is and a signal becomes 128 plus its number: SIGTERM, 15,
      // gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Proc::signal(int sig) { ::kill(pid_, sig); }

#endif

std::string Proc::stderrText() const {
  std::string text = readFile(errPath_);
#ifdef _WIN32
  // A console program's text output ends its lines with CR LF there.
  std::erase(text, '\r');
#endif
  return text;
}

int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, which lets the caller bind the port; nothing reserves it in
  // between.
  return a.local_endpoint().port();
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each try uses a new socket, since one whose connect failed is not fit for another. The
    // server sees a successful probe as a connection that closes without a request.
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string copyBinary(const std::string& dir) {
#ifdef _WIN32
  const std::string dst = dir + "/quillsafe-server.exe";
#else
  const std::string dst = dir + "/quillsafe-server";
#endif
  std::error_code ec;
  // A hard link saves copying the binary; where it cannot be made, such as across file systems, a
  // real copy follows.
  fs::create_hard_link(QS_BINARY, core::fsPath(dst), ec);
  if (!ec) return dst;
  fs::copy_file(QS_BINARY, core::fsPath(dst), fs::copy_options::overwrite_existing);
  fs::permissions(core::fsPath(dst), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return dst;
}

bool haveLanAddress() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  // Binding works only for an address this machine has, and port 0 rules out a clash with a port
  // in use. If open failed, bind on the closed acceptor fails as well, so one check is enough.
  a.bind(tcp::endpoint(asio::ip::make_address(kLanAddress), 0), ec);
  return !ec;
}

bool keepsTags(const std::string& dir) {
  std::error_code ec;
  auto f = platform::File::createFresh(dir + "/.tag-probe", ec);
  if (ec) return false;
  // setTag gives a false error on success, and the tag must also read back as 1. The result is
  // taken before ec is used again for the removal.
  const bool kept = !f.setTag(1) && f.tag() == 1u;
  f.close();
  std::filesystem::remove(core::fsPath(dir + "/.tag-probe"), ec);
  return kept;
}

}  // namespace qstest
