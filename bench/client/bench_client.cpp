// qs-bench-client: the load generator of the receiver benchmark (bench/run drives it).
//
// One keep-alive HTTP/1.1 connection per client over raw POSIX sockets, no "Expect:" header.
// Request bodies go straight from the data file (already in the page cache) to the socket with
// sendfile(2), so the client costs the same whichever server receives them. Digests are made
// before the clock starts. Every timed step calls sync(2) and then starts at once.
//
// Each mode prints human lines and exactly one machine line: "RESULT <value|n/a> <unit>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "backup/check_request.hpp"
#include "backup/protocol.hpp"
#include "backup/upload_many.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 64-bit on purpose, so that products such as 256 * kMiB and the sizes built from them are
// computed in int64_t.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMtimeBase = 1700000000000;  // items' mtimeMs: base + index * 1000

// For faults in setup that no retry can mend. It exits with status 1 without unwinding the stack;
// errors on a connection are thrown instead, so that modeWait can try again and main can put the
// mode's name in front.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "qs-bench-client: %s\n", msg.c_str());
  std::exit(1);
}

// Reads errno when it is called, so it has to follow the failed call before anything else can
// change errno.
std::string sysErr(const std::string& what) { return what + ": " + std::strerror(errno); }

// The steady clock never jumps when the wall time is set, so the difference is a true duration.
double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- options ---------------------------------------------------------------------------------

struct Options {
  // Option name without its dashes to its text. A flag without a value is stored as "1", and a
  // repeated option keeps the last value.
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  // Tests presence only: "--put" and "--put 0" both count as set.
  bool has(const std::string& k) const { return kv.count(k) != 0; }
  // Accepts plain numbers and K/M/G suffixes (powers of two).
  int64_t num(const std::string& k, int64_t def) const {
    // A missing option gives def as it stands; a present one must start with a number, or the run
    // ends.
    auto it = kv.find(k);
    if (it == kv.end()) return def;
    const std::string& s = it->second;
    char* end = nullptr;
    // strtoll leaves end on the first character it did not use: "64K" gives v = 64 with end on
    // 'K', and 64 << 10 makes 65536.
    long long v = std::strtoll(s.c_str(), &end, 10);
    // No digit was read, as with "abc" or an empty value.
    if (end == s.c_str()) die("bad number for --" + k + ": " + s);
    switch (*end) {
      case 'K':
      case 'k':
        v <<= 10;
        break;
      case 'M':
      case 'm':
        v <<= 20;
        break;
      case 'G':
      case 'g':
        v <<= 30;
        break;
      case '\0':
        break;
      default:
        die("bad number for --" + k + ": " + s);
    }
    return v;
  }
};

// Takes the arguments after the mode name and pairs each "--name" with the word behind it, if that
// word is a value.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (a.rfind("--", 0) != 0) die("unexpected argument: " + a);
    a = a.substr(2);
    // The next word is a value unless it starts with "--". So "--put --size 4M" gives put = "1"
    // and size = "4M", while "-5" is still taken as a value.
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      o.kv[a] = argv[++i];
    } else {
      o.kv[a] = "1";
    }
  }
  return o;
}

// ---- data file, digests --------------------------------------------------------------------

struct DataFile {
  // The same bytes are reached in two ways: fd feeds sendfile, map feeds the digests and the batch
  // bodies. Both stay open until the process ends, so a Body may borrow fd freely.
  int fd = -1;
  int64_t size = 0;
  const unsigned char* map = nullptr;

  explicit DataFile(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(sysErr("open " + path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) die(sysErr("stat " + path));
    size = st.st_size;
    // A mapping of length 0 is refused by mmap, so an empty data file ends the run here.
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) die(sysErr("mmap " + path));
    map = static_cast<const unsigned char*>(p);
  }
  // Where the bytes of a body of len bytes, number i of its kind, start in the file.
  int64_t sliceOffset(int64_t i, int64_t len) const {
    if (len > size) die("data file too small for a body of " + std::to_string(len) + " bytes");
    // Wraps so that offset + len never passes the end of the file. With size 10 and len 4 the
    // modulus is 7, and i = 0, 1, 2, 3 start at 0, 4, 1, 5. When len equals size the modulus is 1
    // and every body starts at 0. Different i may share an offset.
    return (i * len) % (size - len + 1);
  }
};

// Digest of n bytes as lower-case hex, two characters for each byte, so 32 for MD5.
std::string md5Hex(const unsigned char* p, size_t n) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || !EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) || !EVP_DigestUpdate(ctx, p, n) ||
      !EVP_DigestFinal_ex(ctx, out, &outLen))
    die("md5 failed");
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < outLen; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    s += hex[out[i] >> 4];
    s += hex[out[i] & 15];
  }
  return s;
}

// ---- one keep-alive HTTP/1.1 connection ------------------------------------------------------

struct Body {
  // Borrowed, not copied: the string must outlive the roundTrip call. When it is set, the file
  // fields below are ignored.
  const std::string* mem = nullptr;  // either bytes in memory...
  int fd = -1;                       // ...or a slice of a file
  // Counted from the start of the file, not from the start of the item being uploaded.
  int64_t off = 0;
  int64_t len = 0;
  const char* type = "application/octet-stream";
  int64_t size() const { return mem ? static_cast<int64_t>(mem->size()) : len; }
};

// The answer once its framing is gone: body holds the joined chunks or exactly Content-Length
// bytes, and stays empty for HEAD, 204 and 304.
struct Reply {
  int status = 0;
  std::string body;
};

// Sends one request and reads its whole answer before the next, so one Conn belongs to one thread
// at a time. After an exception the position in the byte stream is unknown; callers then drop the
// connection instead of using it again.
class Conn {
 public:
  // host: 127.0.0.1, or an address of this machine in the benchmark's private namespace (its
  // LAN address makes the service take the client for a phone on the LAN).
  explicit Conn(int port, std::string host = "127.0.0.1") : port_(port), host_(std::move(host)) {
    // A failing socket call or a malformed address ends the process, but a refused connect throws,
    // because modeWait counts on catching it while the server starts.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die(sysErr("socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1) die("bad --host " + host_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // close may overwrite errno, so the reason of the failed connect is kept and put back for
      // sysErr. The close is needed here since the destructor does not run for an object whose
      // constructor throws.
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      errno = e;
      throw std::runtime_error(sysErr("connect " + host_ + ":" + std::to_string(port)));
    }
    // Without Nagle's delay a small request leaves at once instead of waiting for the peer to
    // acknowledge earlier data, which would show up in the latency figures.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptor and close it a second time.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes head and body, then blocks until the final answer is read. Statuses are not judged
  // here; that is left to the callers. Only transport and framing faults, or a server that ends
  // the connection, throw.
  Reply roundTrip(const std::string& method, const std::string& target, const Body* body = nullptr) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) +
                       "\r\nUser-Agent: qs-bench-client\r\n";
    // A null body sends no content headers at all, while an empty one still announces
    // Content-Length: 0.
    if (body) {
      head += "Content-Type: ";
      head += body->type;
      head += "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    }
    head += "\r\n";
    // MSG_MORE makes the kernel hold the head back to share a packet with the first body bytes. It
    // must be off when no body bytes follow, or the finished request would linger in the socket.
    const bool more = body && body->size() > 0;
    sendAll(head.data(), head.size(), more);
    if (more && body->mem) {
      sendAll(body->mem->data(), body->mem->size(), false);
    } else if (more) {
      // sendfile moves this local offset itself and leaves the file position of the descriptor
      // alone, which lets the threads of modeConcurrent share one data file descriptor.
      off_t off = body->off;
      int64_t left = body->len;
      // One call may send less than asked, so left counts down by what really went out. A result
      // of 0 means the file ended before the announced length was reached, and the request cannot
      // be completed.
      while (left > 0) {
        ssize_t n = ::sendfile(fd_, body->fd, &off, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(sysErr("sendfile"));
        left -= n;
      }
    }
    // An answer to HEAD may carry a Content-Length with no body behind it; waiting for those bytes
    // would block.
    return readReply(method == "HEAD");
  }

 private:
  // Repeats until all n bytes are handed to the kernel, since send may take only part.
  // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
  // kills the process.
  void sendAll(const char* p, size_t n, bool more) {
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw std::runtime_error(sysErr("send"));
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  // Either appends at least one byte to in_ or throws, so the loops that call it until something
  // is complete always make progress. It waits without a time limit.
  void recvMore() {
    char buf[65536];
    for (;;) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) throw std::runtime_error(sysErr("recv"));
      if (k == 0) throw std::runtime_error("server closed the connection");
      in_.append(buf, static_cast<size_t>(k));
      return;
    }
  }
  static std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Takes exactly one final answer off the front of in_, reading more as needed. Bytes beyond it
  // stay in in_ for the next call.
  Reply readReply(bool headOnly) {
    for (;;) {
      size_t end;
      while ((end = in_.find("\r\n\r\n")) == std::string::npos) recvMore();
      // head stops before the blank line, so its last header has no "\r\n" behind it; the header
      // loop below relies on this to end.
      std::string head = in_.substr(0, end);
      in_.erase(0, end + 4);
      Reply r;
      // "HTTP/1.1 200" is 12 characters long, and the status code starts at index 9.
      if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("bad status line");
      r.status = std::atoi(head.c_str() + 9);
      if (r.status >= 100 && r.status < 200) continue;  // interim answer: read the real one
      // -1 stands for "no such header", which has to differ from a real length of 0.
      int64_t length = -1;
      bool chunked = false, close = false;
      // pos is the "\r\n" in front of the next header line, first the one that ends the status
      // line. Each pass cuts the line out from pos + 2 up to next, and npos ends the loop after
      // the last header.
      size_t pos = head.find("\r\n");
      while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = lower(line.substr(0, colon));
          std::string value = line.substr(colon + 1);
          // Strips leading blanks. For a value of blanks only, the search gives npos and the whole
          // value is erased.
          value.erase(0, value.find_first_not_of(" \t"));
          if (name == "content-length") length = std::atoll(value.c_str());
          if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos)
            chunked = true;
          if (name == "connection" && lower(value).find("close") != std::string::npos) close = true;
        }
        pos = next;
      }
      // These answers have no body whatever their headers say, so nothing more is taken from in_.
      // Chunked comes next and wins over a length, as HTTP/1.1 demands.
      if (headOnly || r.status == 204 || r.status == 304) {
      } else if (chunked) {
        // Each chunk is a hex size line, the data and a closing "\r\n". A size line "1a" means 26
        // bytes, so 28 must be in in_ before the data is taken.
        for (;;) {
          size_t le;
          while ((le = in_.find("\r\n")) == std::string::npos) recvMore();
          // strtoll stops at the first character that is not a hex digit, so the line end, or an
          // extension after ';', does no harm.
          int64_t n = std::strtoll(in_.c_str(), nullptr, 16);
          in_.erase(0, le + 2);
          while (static_cast<int64_t>(in_.size()) < n + 2) recvMore();
          r.body.append(in_, 0, static_cast<size_t>(n));
          in_.erase(0, static_cast<size_t>(n) + 2);
          // Tested after the erase, so that the "\r\n" behind the zero chunk is consumed too and
          // does not end up in front of the next answer.
          if (n == 0) break;  // (no trailers expected)
        }
      } else if (length >= 0) {
        while (static_cast<int64_t>(in_.size()) < length) recvMore();
        r.body = in_.substr(0, static_cast<size_t>(length));
        in_.erase(0, static_cast<size_t>(length));
      } else {
        // Such a body would end only when the server closes, so where the next answer begins could
        // not be told.
        throw std::runtime_error("reply without a length on a keep-alive connection");
      }
      // Thrown even when the answer itself was complete and good: the runs are meant to measure
      // one lasting connection, and the next request would fail on this one.
      if (close)
        throw std::runtime_error("server closed the keep-alive connection (status " +
                                 std::to_string(r.status) + ": " + r.body + ")");
      return r;
    }
  }

  int port_;
  // Used both as the address to connect to and in the Host header of each request.
  std::string host_;
  int fd_ = -1;
  // Received but not yet consumed. One recv may bring the head together with part of the body, so
  // this has to outlive a single readReply call.
  std::string in_;
};

// A plain text search, not a JSON parser: it takes the first "key": with no blank before the
// colon, and gives -1 when there is none. For {"ok":true,"received":4096} and received it skips
// the name plus 3 characters (two quotes and the colon) and reads 4096.
int64_t jsonInt(const std::string& body, const std::string& key) {
  size_t p = body.find("\"" + key + "\":");
  if (p == std::string::npos) return -1;
  return std::atoll(body.c_str() + p + key.size() + 3);
}

// Counts matches that do not overlap. The needle must not be empty, since the search would then
// stay at the same place.
size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Reads no clock itself. Callers take t0 after it returns, so that the flush stays out of their
// figure.
void startClock() {
  ::sync();  // warm-memory rule: flush what came before, then start at once
}

// ---- the service's upload of one body ---------------------------------------------------------

struct Item {
  std::string path;
  int64_t size = 0;
  int64_t mtimeMs = 0;
  // Start of the item's bytes in the data file; stays 0 when no data file was given.
  int64_t dataOff = 0;
  // Empty unless makeItems was asked for digests.
  std::string md5;
};

// The one source of the items in the many, batch, check and manifest modes: the same --count,
// --size, --first and --prefix give the same paths, sizes and mtimes in each. data may be null
// when no bytes are sent, but digests need it.
std::vector<Item> makeItems(const Options& o, const DataFile* data, bool digests) {
  // --first: the items from this index on (a slice of a larger set).
  const int64_t count = o.num("count", 2000), size = o.num("size", 64 * 1024), first = o.num("first", 0);
  const std::string prefix = o.get("prefix", "DCIM/bench");
  std::vector<Item> items(static_cast<size_t>(count));
  char name[64];
  for (int64_t i = 0; i < count; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    // Numbered over the larger set: with --first 2000, i = 5 gives /IMG_002005.jpg and mtime
    // 1700002005000.
    std::snprintf(name, sizeof name, "/IMG_%06lld.jpg", static_cast<long long>(first + i));
    it.path = prefix + name;
    it.size = size;
    it.mtimeMs = kMtimeBase + (first + i) * 1000;
    // Uses i without first, so two slices of a set carry the same bytes under different names.
    if (data) it.dataOff = data->sliceOffset(i, size);
    if (digests) it.md5 = md5Hex(data->map + it.dataOff, static_cast<size_t>(size));
  }
  return items;
}

// Pure encoding with no traffic, so callers can do it before the clock starts.
std::string checkBody(const std::string& dev, const std::vector<Item>& items) {
  std::vector<backup::CheckItem> list;
  list.reserve(items.size());
  for (const Item& it : items) list.push_back({it.path, it.size, it.mtimeMs});
  return backup::encodeCheck(dev, list);
}

// Sends one piece of a file of total bytes. offset is the place of the piece in the uploaded file,
// while body.off is its place in the data file; the two differ whenever the slice does not start
// at 0.
void uploadChunk(Conn& c, const std::string& dev, const std::string& path, int64_t total, int64_t mtime,
                 int64_t offset, const Body& body, const std::string& md5) {
  backup::UploadArgs a{
      .path = path, .dev = dev, .md5 = md5, .offset = offset, .total = total, .mtime = mtime};
  const std::string t = "/api/upload?" + backup::formatUpload(a);
  Reply r = c.roundTrip("POST", t, &body);
  // The service must report how far the file has come, not the length of this piece: the second 4
  // MiB piece has offset 4194304 and has to answer 8388608. A missing number reads as -1 and so
  // never matches.
  if (r.status != 200 || jsonInt(r.body, "received") != offset + body.size())
    throw std::runtime_error("upload of " + path + " at " + std::to_string(offset) + " answered " +
                             std::to_string(r.status) + ": " + r.body);
}

void putBody(Conn& c, const std::string& target, const Body& body) {
  Reply r = c.roundTrip("PUT", target, &body);
  // 201 and 204 are the usual answers for a created and a replaced file; 200 is accepted as well.
  if (r.status != 201 && r.status != 204 && r.status != 200)
    throw std::runtime_error("PUT " + target + " answered " + std::to_string(r.status));
}

// Called after the time is taken, so this extra request does not count. A reply without the field
// prints -1.
void printPing(Conn& c) {
  Reply r = c.roundTrip("GET", "/api/ping");
  std::printf("after: ping fileCount=%lld\n", static_cast<long long>(jsonInt(r.body, "fileCount")));
}

// ---- modes -----------------------------------------------------------------------------------

// One file of --size bytes in --chunk pieces; md5 on the last one. With --put: one PUT per piece.
int modeUploadOne(const Options& o) {
  DataFile data(o.get("data"));
  const int64_t size = o.num("size", data.size), chunk = o.num("chunk", 4 * kMiB);
  const bool put = o.has("put");
  const std::string dev = o.get("dev", "bench-dev"), path = o.get("path", "DCIM/big/VID_0001.mp4");
  if (size > data.size) die("data file smaller than --size");
  // A digest given with --md5 saves hashing the whole file on each run. It must be that of the
  // first --size bytes, since the pieces below start at offset 0.
  std::string md5 = o.get("md5");
  if (!put && md5.empty()) md5 = md5Hex(data.map, static_cast<size_t>(size));
  Conn c(static_cast<int>(o.num("port", 0)));
  startClock();
  auto t0 = Clock::now();
  // Counts the pieces, and numbers the PUT targets so that each piece gets its own name.
  int64_t k = 0;
  for (int64_t off = 0; off < size; off += chunk, ++k) {
    Body b;
    b.fd = data.fd;
    b.off = off;
    // The last piece may be shorter: 10 MiB in 4 MiB chunks goes as 4, 4 and 2.
    b.len = std::min(chunk, size - off);
    if (put) {
      char name[48];
      std::snprintf(name, sizeof name, "/up/chunk_%05lld.bin", static_cast<long long>(k));
      putBody(c, name, b);
    } else {
      // off + b.len equals size only for the last piece, so only that one carries the digest.
      uploadChunk(c, dev, path, size, kMtimeBase, off, b, off + b.len == size ? md5 : "");
    }
  }
  double s = secondsSince(t0);
  double mibs = static_cast<double>(size) / kMiB / s;
  std::printf("%s: %lld MiB in %lld %s of %lld KiB: %.3f s = %.1f MiB/s\n", put ? "put-one" : "upload-one",
              static_cast<long long>(size / kMiB), static_cast<long long>(k), put ? "PUTs" : "chunks",
              static_cast<long long>(chunk / 1024), s, mibs);
  if (!put) printPing(c);
  std::printf("RESULT %.1f MiB/s\n", mibs);
  return 0;
}

// K files of S bytes: one /api/check of all, then one single-piece upload with md5 each.
// With --put: one plain PUT each, no check, no md5.
int modeUploadMany(const Options& o) {
  DataFile data(o.get("data"));
  const bool put = o.has("put");
  const std::string dev = o.get("dev", "bench-dev");
  // Plain PUTs carry no digest, so hashing is skipped for them.
  std::vector<Item> items = makeItems(o, &data, !put);
  Conn c(static_cast<int>(o.num("port", 0)));
  std::string check = put ? "" : checkBody(dev, items);
  startClock();
  auto t0 = Clock::now();
  size_t sent = 0;
  if (put) {
    char name[48];
    for (size_t i = 0; i < items.size(); ++i) {
      Body b;
      b.fd = data.fd;
      b.off = items[i].dataOff;
      b.len = items[i].size;
      // Named by index, so the item paths play no part in the PUT run.
      std::snprintf(name, sizeof name, "/up/f_%06zu.jpg", i);
      putBody(c, name, b);
      ++sent;
    }
  } else {
    Body cb;
    cb.mem = &check;
    cb.type = "application/json";
    // Inside the timed stretch: the figure covers the check and the uploads together.
    Reply r = c.roundTrip("POST", "/api/check", &cb);
    if (r.status != 200)
      throw std::runtime_error("check answered " + std::to_string(r.status) + ": " + r.body);
    // Upload what the service asked for (the need list names the items by path).
    std::unordered_set<std::string> need;
    // Collects the text between this key and the next quote, without undoing JSON escapes. An
    // answer that breaks off inside a path ends the scan.
    const std::string key = "\"path\":\"";
    for (size_t p = r.body.find(key); p != std::string::npos; p = r.body.find(key, p)) {
      p += key.size();
      size_t q = r.body.find('"', p);
      if (q == std::string::npos) break;
      need.insert(r.body.substr(p, q - p));
    }
    // Walks the items, not the set, so uploads go out in item order whatever order the answer had.
    for (const Item& it : items) {
      if (!need.count(it.path)) continue;
      Body b;
      b.fd = data.fd;
      b.off = it.dataOff;
      b.len = it.size;
      uploadChunk(c, dev, it.path, it.size, it.mtimeMs, 0, b, it.md5);
      ++sent;
    }
  }
  double s = secondsSince(t0);
  // Divides by all the items, also those the service did not ask for, so the figure is a pure
  // upload rate only when sent equals the item count; the warning below marks the other case.
  double fps = static_cast<double>(items.size()) / s;
  std::printf("%s: %zu files of %lld KiB (%zu sent): %.3f s = %.0f files/s\n",
              put ? "put-many" : "upload-many", items.size(), static_cast<long long>(items[0].size / 1024),
              sent, s, fps);
  if (sent != items.size())
    std::printf("warning: the service held %zu of the new items already\n", items.size() - sent);
  if (!put) printPing(c);
  std::printf("RESULT %.0f files/s\n", fps);
  return 0;
}

// K files of S bytes: one /api/check of all asking for the batch route, then the needed ones in
// batches to /api/upload-many within the caps the check gave (bodies made before the clock,
// like the digests).
int modeUploadBatch(const Options& o) {
  DataFile data(o.get("data"));
  const std::string dev = o.get("dev", "bench-dev");
  std::vector<Item> items = makeItems(o, &data, true);
  Conn c(static_cast<int>(o.num("port", 0)));
  std::string check = checkBody(dev, items);
  // Adds a member in front of the closing brace: {"a":1} would become {"a":1,"uploadMany":true}.
  // This needs the encoded check to end in '}' with nothing behind it.
  check.insert(check.size() - 1, R"(,"uploadMany":true)");
  // All batches are held in memory at once; the default 2000 items of 64 KiB take about 125 MiB.
  std::vector<std::string> bodies;
  std::vector<size_t> counts;
  // Each pass packs the items from i up to, but not including, j. A batch closes when one more
  // item would break the limit on files or on bytes; both limits are constants known before the
  // check is sent. With a limit of 3 files, 5 small items would go as 3 and 2.
  for (size_t i = 0; i < items.size();) {
    std::vector<backup::ManyFile> head;
    int64_t bytes = 0;
    size_t j = i;
    for (; j < items.size() && static_cast<int64_t>(head.size()) < backup::kManyMaxFiles &&
           bytes + items[j].size <= backup::kManyMaxBytes;
         ++j) {
      head.push_back({items[j].path, items[j].size, items[j].mtimeMs, items[j].md5, {}});
      bytes += items[j].size;
    }
    std::string body = backup::encodeUploadManyHeader(head);
    // The bytes follow the header in the same order as its entries, with nothing between the
    // files.
    for (size_t k = i; k < j; ++k)
      body.append(reinterpret_cast<const char*>(data.map + items[k].dataOff),
                  static_cast<size_t>(items[k].size));
    bodies.push_back(std::move(body));
    // Kept to compare with the number of files the answer reports as stored.
    counts.push_back(j - i);
    i = j;
  }
  const std::string target = "/api/upload-many?dev=" + http::queryEscape(dev);
  startClock();
  auto t0 = Clock::now();
  Body cb;
  cb.mem = &check;
  cb.type = "application/json";
  Reply r = c.roundTrip("POST", "/api/check", &cb);
  if (r.status != 200) throw std::runtime_error("check answered " + std::to_string(r.status));
  // The opening brace matters: the request sent "uploadMany":true, and only an object in the
  // answer counts as an offer.
  if (r.body.find("\"uploadMany\":{") == std::string::npos) {
    // An older build: the figure is not there to take.
    std::printf("upload-batch: the check offers no batch route\nRESULT n/a files/s\n");
    return 0;
  }
  size_t stored = 0;
  // Sends every prepared batch whole; the need list of the check is not used to leave items out.
  for (size_t b = 0; b < bodies.size(); ++b) {
    Body body;
    body.mem = &bodies[b];
    Reply u = c.roundTrip("POST", target, &body);
    // The answer has a status for each file, so an HTTP 200 alone is not enough: the count of 200s
    // must equal the number of files packed.
    const size_t ok = countOf(u.body, "\"status\":200");
    if (u.status != 200 || ok != counts[b])
      throw std::runtime_error("batch answered " + std::to_string(u.status) + ": " + u.body.substr(0, 300));
    stored += ok;
  }
  double s = secondsSince(t0);
  double fps = static_cast<double>(items.size()) / s;
  std::printf("upload-batch: %zu files of %lld KiB in %zu batches (%zu stored): %.3f s = %.0f files/s\n",
              items.size(), static_cast<long long>(items[0].size / 1024), bodies.size(), stored, s, fps);
  printPing(c);
  std::printf("RESULT %.0f files/s\n", fps);
  return 0;
}

// One /api/check of K items, timed alone. With --put: the same body as one PUT (a transport floor).
int modeCheck(const Options& o) {
  const std::string dev = o.get("dev", "bench-dev");
  // Only paths, sizes and mtimes are needed here, so neither a data file nor digests are asked
  // for.
  std::vector<Item> items = makeItems(o, nullptr, false);
  std::string body = checkBody(dev, items);
  Body b;
  b.mem = &body;
  b.type = "application/json";
  Conn c(static_cast<int>(o.num("port", 0)));
  const bool put = o.has("put");
  startClock();
  auto t0 = Clock::now();
  Reply r = put ? c.roundTrip("PUT", "/up/check.json", &b) : c.roundTrip("POST", "/api/check", &b);
  double s = secondsSince(t0);
  // Any 2xx will do, since a PUT may answer 201 or 204.
  if (r.status / 100 != 2) throw std::runtime_error("check answered " + std::to_string(r.status));
  // Expects one "path" key in the answer for each item the service wants; the rest of the items
  // are reported as held.
  size_t need = put ? 0 : countOf(r.body, "\"path\"");
  std::printf(
      "%s: %zu items, body %.1f MiB: %.4f s%s\n", put ? "put-check-body" : "check", items.size(),
      static_cast<double>(body.size()) / kMiB, s,
      put ? ""
          : (", need " + std::to_string(need) + ", held " + std::to_string(items.size() - need)).c_str());
  std::printf("RESULT %.4f s\n", s);
  return 0;
}

// Median round trip of a GET on one connection, after a few untimed calls. 404 -> n/a.
int modeLatency(const Options& o) {
  const std::string target = o.get("path", "/api/ping");
  const int n = static_cast<int>(o.num("n", 200));
  Conn c(static_cast<int>(o.num("port", 0)));
  // Decides whether the route exists. A 404 gives n/a and exit status 0, so a missing route does
  // not count as a failed run.
  Reply first = c.roundTrip("GET", target);
  if (first.status == 404) {
    std::printf("latency %s: 404 (not there yet)\nRESULT n/a ms\n", target.c_str());
    return 0;
  }
  if (first.status != 200) throw std::runtime_error(target + " answered " + std::to_string(first.status));
  // Untimed calls, so that first-use costs on either side stay out of the samples.
  for (int i = 0; i < 10; ++i) c.roundTrip("GET", target);
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  startClock();
  for (int i = 0; i < n; ++i) {
    // Each call is timed by itself; the status is checked after the clock has been read.
    auto t0 = Clock::now();
    Reply r = c.roundTrip("GET", target);
    ms.push_back(secondsSince(t0) * 1000);
    if (r.status != 200) throw std::runtime_error(target + " answered " + std::to_string(r.status));
  }
  // The figures below are picked by position and need sorted values: for n = 200 the median is
  // ms[100] and p90 is ms[180]. For an even n this is the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  double med = ms[ms.size() / 2];
  std::printf("latency %s: %d calls, median %.3f ms, min %.3f, p90 %.3f, max %.3f\n", target.c_str(), n, med,
              ms.front(), ms[ms.size() * 9 / 10], ms.back());
  std::printf("RESULT %.3f ms\n", med);
  return 0;
}

// Switches the save directory to --dir (POST /api/config) while a second connection keeps
// asking the other routes, one after another: /api/ping, /api/stats and a one-item /api/check.
// Prints how long the switch took and the slowest answer of the other routes while it ran,
// beside the slowest of the same loop in the second before it.
int modeSwitch(const Options& o) {
  const int port = static_cast<int>(o.num("port", 0));
  const std::string dir = o.get("dir");
  // The path is pasted into the JSON body as it is, so quotes and backslashes, which would need
  // escaping, are refused.
  if (dir.empty() || dir.find_first_of("\"\\") != std::string::npos) die("switch needs a plain --dir");
  std::vector<Item> one(1);
  one[0].path = "DCIM/switch/IMG_000000.jpg";
  one[0].size = 4096;
  one[0].mtimeMs = kMtimeBase;
  const std::string check = checkBody(o.get("dev", "bench-dev"), one);
  // Shared by both threads. The main thread moves it on, and the asker files each call by its
  // value and stops at 2.
  std::atomic<int> phase{0};  // 0: before, 1: switching, 2: done
  // Written only by the asker and read by the main thread after the join, as is failure, so they
  // need no lock.
  std::vector<double> before, during;
  std::string failure;
  std::thread asker([&] {
    try {
      Conn c(port);
      Body b;
      b.mem = &check;
      b.type = "application/json";
      for (int i = 0; phase.load() != 2; ++i) {
        // Read before the call and again after the answer. A call that starts in phase 0 and ends
        // in phase 1 goes to during; one that starts in phase 2 goes to neither list.
        const int p0 = phase.load();
        const auto t0 = Clock::now();
        Reply r = i % 3 == 0   ? c.roundTrip("GET", "/api/ping")
                  : i % 3 == 1 ? c.roundTrip("GET", "/api/stats")
                               : c.roundTrip("POST", "/api/check", &b);
        const double ms = secondsSince(t0) * 1000;
        if (r.status != 200) throw std::runtime_error("a route answered " + std::to_string(r.status));
        // A call that began or ended while the switch ran counts for the switch.
        if (p0 == 0 && phase.load() == 0)
          before.push_back(ms);
        else if (p0 != 2)
          during.push_back(ms);
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread function would end the whole process, so its text is handed
      // to the main thread, which throws it again after the join.
      failure = e.what();
      phase.store(2);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string body = "{\"saveDir\":\"" + dir + "\"}";
  Body b;
  b.mem = &body;
  b.type = "application/json";
  Conn c(port);
  // Runs while phase is still 0, so calls slowed by this flush count as before the switch.
  startClock();
  phase.store(1);
  const auto t0 = Clock::now();
  Reply r = c.roundTrip("POST", "/api/config", &b);
  // Taken before the pause below, which only lengthens the time in which the asker's calls count
  // as during.
  const double s = secondsSince(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the calls just after it too
  phase.store(2);
  asker.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  if (r.status != 200) throw std::runtime_error("/api/config answered " + std::to_string(r.status) + ": " + r.body);
  if (before.empty() || during.empty()) throw std::runtime_error("no calls measured");
  const double maxBefore = *std::max_element(before.begin(), before.end());
  const double maxDuring = *std::max_element(during.begin(), during.end());
  std::printf("switch: %.3f s; other routes while it ran: %zu calls, slowest %.1f ms (the second before: %zu calls, "
              "slowest %.1f ms)\n",
              s, during.size(), maxDuring, before.size(), maxBefore);
  // The machine line gives the slowest other answer, not the length of the switch.
  std::printf("RESULT %.1f ms\n", maxDuring);
  return 0;
}

// PC-to-PC: asks the service on --port to send --path to --peer (/api/send), then polls
// /api/send-status every --interval-ms on the same keep-alive connection until the job ends.
// One process and one connection, so the polling costs the machine next to nothing.
int modeSend(const Options& o) {
  const int port = static_cast<int>(o.num("port", 0));
  const auto interval = std::chrono::milliseconds(o.num("interval-ms", 10));
  // Both values go into the JSON unescaped, so they must not hold quotes or backslashes.
  std::string body = "{\"peer\":\"" + o.get("peer") + "\",\"paths\":[\"" + o.get("path") + "\"]}";
  Conn c(port);
  Body b;
  b.mem = &body;
  b.type = "application/json";
  startClock();
  auto t0 = Clock::now();
  Reply r = c.roundTrip("POST", "/api/send", &b);
  if (r.status != 200) throw std::runtime_error("send answered " + std::to_string(r.status) + ": " + r.body);
  std::string status;
  for (;;) {
    Reply st = c.roundTrip("GET", "/api/send-status");
    auto k = st.body.find("\"status\":\"");
    // Takes the text after the first "status":" (10 characters) up to the next quote. In
    // {"status":"done"} k is 1, so it reads 4 characters from index 11. Without the key the status
    // is empty and polling goes on.
    status = k == std::string::npos ? "" : st.body.substr(k + 10, st.body.find('"', k + 10) - (k + 10));
    // These four end the job; with any other text the loop goes on, with no time limit of its own.
    if (status == "done" || status == "failed" || status == "cancelled" || status == "rejected") break;
    std::this_thread::sleep_for(interval);
  }
  // Includes the wait for the poll that saw the end, so the figure can be late by about one
  // interval plus a round trip.
  double s = secondsSince(t0);
  if (status != "done") throw std::runtime_error("the send ended " + status);
  std::printf("send: %s to %s done in %.3f s\nRESULT %.3f s\n", o.get("path").c_str(), o.get("peer").c_str(),
              s, s);
  return 0;
}

// C clients at once, each uploading its own file of --size bytes in --chunk pieces (md5 on the last),
// each on its own connection to --host (default 127.0.0.1).
int modeConcurrent(const Options& o) {
  DataFile data(o.get("data"));
  const int clients = static_cast<int>(o.num("clients", 8));
  const int64_t size = o.num("size", 256 * kMiB), chunk = o.num("chunk", 32 * kMiB);
  const std::string dev = o.get("dev", "bench-dev");
  const int port = static_cast<int>(o.num("port", 0));
  // Filled completely before the threads start; they look up only offsets that are already there.
  std::map<int64_t, std::string> digests;  // by data offset: clients may share bytes
  std::vector<int64_t> offs;
  for (int i = 0; i < clients; ++i) {
    // With a data file of exactly --size bytes every client starts at 0, and a single digest
    // serves them all.
    offs.push_back(data.sliceOffset(i, size));
    if (!digests.count(offs.back()))
      digests[offs.back()] = md5Hex(data.map + offs.back(), static_cast<size_t>(size));
  }
  std::vector<std::unique_ptr<Conn>> conns;
  const std::string host = o.get("host", "127.0.0.1");
  // Connected before the clock starts, so connection set-up is not measured.
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Conn>(port, host));
  std::atomic<int> failures{0};
  // One place more than there are clients, for the main thread: no client can pass before the main
  // thread has taken t0 and arrived as well.
  std::barrier go(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      try {
        char name[48];
        std::snprintf(name, sizeof name, "DCIM/concurrent/VID_%02d.mp4", i);
        for (int64_t off = 0; off < size; off += chunk) {
          Body b;
          b.fd = data.fd;
          // Start of this client's slice plus the place within its file; the upload itself is told
          // only off.
          b.off = offs[static_cast<size_t>(i)] + off;
          b.len = std::min(chunk, size - off);
          uploadChunk(*conns[static_cast<size_t>(i)], dev, name, size, kMtimeBase + i, off, b,
                      off + b.len == size ? digests[offs[static_cast<size_t>(i)]] : "");
        }
      } catch (const std::exception& e) {
        // A failing client stops alone and the others run on; the main thread looks at the count
        // after the join.
        std::fprintf(stderr, "client %d: %s\n", i, e.what());
        ++failures;
      }
    });
  }
  startClock();
  auto t0 = Clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  // Taken after the last join, so the slowest client sets the total time.
  double s = secondsSince(t0);
  // With even one failure the bytes sent are fewer than the formula below assumes, so no RESULT
  // line is printed.
  if (failures) die(std::to_string(failures.load()) + " client(s) failed");
  double mibs = static_cast<double>(size) * clients / kMiB / s;
  std::printf("concurrent: %d clients x %lld MiB in %lld MiB chunks: %.3f s = %.1f MiB/s total\n", clients,
              static_cast<long long>(size / kMiB), static_cast<long long>(chunk / kMiB), s, mibs);
  std::printf("RESULT %.1f MiB/s\n", mibs);
  return 0;
}

// Creates path and its missing parent folders as a file of size bytes, holes only (no data).
void sparseFile(const std::string& path, int64_t size) {
  // Starts at index 1 so that a leading '/' does not yield an empty folder name. "a/b/c.jpg" makes
  // "a", then "a/b". The result of mkdir is ignored because the folder often exists already; a
  // folder that is really missing makes the open below fail.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate sets the length without writing, so the file reports size bytes while taking next to
  // no disk space.
  if (fd < 0 || ::ftruncate(fd, size) != 0) die("cannot create " + path + ": " + std::strerror(errno));
  ::close(fd);
}

// Writes a manifest.json holding every item of --count/--size/--prefix as stored for --dev;
// with --files DIR also the files themselves below DIR (sparse), since an item is held only
// when its file is there.
int modeManifest(const Options& o) {
  // Run with the same item options as a later check, this yields the very paths, sizes and mtimes
  // that check will list.
  std::vector<Item> items = makeItems(o, nullptr, false);
  const std::string dev = o.get("dev", "bench-dev"), out = o.get("out"), files = o.get("files");
  // The folder layout below --files repeats the manifest keys: device, then item path.
  if (!files.empty())
    for (const auto& it : items) sparseFile(files + "/" + dev + "/" + it.path, it.size);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (!f) die("cannot write " + out);
  f << "{";
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes in front of each entry but the first, so none trails before the closing
    // brace. Names are written without escaping.
    f << (i ? ",\n " : "\n ") << "\"" << dev << "/" << items[i].path << "\": {\"size\": " << items[i].size
      << ", \"mtimeMs\": " << items[i].mtimeMs << "}";
  }
  f << "\n}";
  // Brings write errors still hidden in the buffer, such as a full disk, to light before success
  // is reported.
  if (!f.flush()) die("cannot write " + out);
  std::printf("manifest: %zu entries -> %s\nRESULT %zu entries\n", items.size(), out.c_str(), items.size());
  return 0;
}

// Waits until the server answers --path with 200 (at most --timeout seconds).
int modeWait(const Options& o) {
  const int port = static_cast<int>(o.num("port", 0));
  const std::string target = o.get("path", "/api/ping");
  auto t0 = Clock::now();
  const double limit = static_cast<double>(o.num("timeout", 30));
  std::string last;
  // The limit is tested only between tries, so one that hangs can run past it.
  while (secondsSince(t0) < limit) {
    try {
      // A new connection for each try: a refused connect throws, and a Conn that failed once is of
      // no further use.
      Conn c(port);
      Reply r = c.roundTrip("GET", target);
      if (r.status == 200) {
        std::printf("ready after %.3f s\nRESULT %.3f s\n", secondsSince(t0), secondsSince(t0));
        return 0;
      }
      last = "status " + std::to_string(r.status);
    } catch (const std::exception& e) {
      // Kept for the final message, so that a timeout tells why the last try failed.
      last = e.what();
    }
    ::usleep(5000);
  }
  die("server on port " + std::to_string(port) + " not ready: " + last);
}

}  // namespace

// The exit status tells the caller what happened: 0 for a finished mode, which includes the n/a
// results, 1 for any failure through die, 2 for a call without a mode.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: qs-bench-client MODE --port P [options]\n"
                 "modes: upload-one | upload-many | upload-batch | check | latency | concurrent | manifest | "
                 "wait | send | switch\n"
                 "see bench/README.md\n");
    return 2;
  }
  std::string mode = argv[1];
  // Skips the program name and the mode, leaving only the options.
  Options o = parseOptions(argc - 2, argv + 2);
  try {
    if (mode == "upload-one") return modeUploadOne(o);
    if (mode == "upload-many") return modeUploadMany(o);
    if (mode == "upload-batch") return modeUploadBatch(o);
    if (mode == "check") return modeCheck(o);
    if (mode == "latency") return modeLatency(o);
    if (mode == "concurrent") return modeConcurrent(o);
    if (mode == "manifest") return modeManifest(o);
    if (mode == "wait") return modeWait(o);
    if (mode == "send") return modeSend(o);
    if (mode == "switch") return modeSwitch(o);
  } catch (const std::exception& e) {
    // Thrown errors from every mode end up here and leave with the mode's name in front, as in
    // "check: server closed the connection".
    die(mode + ": " + e.what());
  }
  // Reached only when no name matched, since each match above returns or throws.
  die("unknown mode " + mode);
}
