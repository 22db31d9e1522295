#include "backup/manifest.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/naming.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"

namespace backup {

namespace {

constexpr uint32_t kNone = 0xffffffffu;
constexpr size_t kBlockBytes = size_t{1} << 20;  // paths live in blocks of this size
constexpr size_t kMaxBlocks = 4096;
constexpr size_t kChunkRecs = size_t{1} << 16;  // entry records live in chunks of this many
constexpr size_t kMaxChunks = 65536;
constexpr size_t kMaxPath = kBlockBytes;
constexpr size_t kFoldSlice = 4096;  // entries encoded per hold of the table's lock while folding

// The journal: a header, then records of [length][checksum][payload], each the whole state of one
// path after a change. A record that does not check out ends what is read.
constexpr char kJournalMagic[8] = {'Q', 'S', 'M', 'J', 'R', 'N', 'L', '\n'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeader = 16;
constexpr uint32_t kMaxRecord = kMaxPath + 64;
// The journal is folded when it passes this part of manifest.json's size.
constexpr int64_t kFoldDivisor = 8;

// QS_MANIFEST_STALL="<point>:<n>:<marker file>" stops the n-th passage of a point for good,
// after creating the marker file, so that a test can kill the process exactly there: "journal"
// (a record synced, its upload not yet answered), "fold" (part of the new manifest.json written)
// or "rename" (the new manifest.json in place, the old journal not yet removed). Not for users.
void stallAt(std::string_view point) {
  struct Spec {
    std::string point, marker;
    long n = 0;
  };
  static const Spec spec = [] {
    Spec s;
    const char* v = std::getenv("QS_MANIFEST_STALL");
    if (!v) return s;
    std::string_view t = v;
    const size_t a = t.find(':'), b = a == t.npos ? t.npos : t.find(':', a + 1);
    if (b == t.npos) return s;
    s.point = std::string(t.substr(0, a));
    s.n = std::strtol(std::string(t.substr(a + 1, b - a - 1)).c_str(), nullptr, 10);
    s.marker = std::string(t.substr(b + 1));
    return s;
  }();
  static std::atomic<long> seen{0};
  if (spec.n <= 0 || spec.point != point || seen.fetch_add(1) + 1 != spec.n) return;
  (void)platform::writeFile(spec.marker, point, true);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

uint64_t contentKey(const Digest& d) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | d[i];
  return k;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t pathHash(std::string_view p) { return std::hash<std::string_view>{}(p); }

uint32_t crc32(const char* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
uint64_t get(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

std::string journalHeader() {
  std::string h(kJournalMagic, sizeof kJournalMagic);
  put32(h, kJournalVersion);
  put32(h, 0);
  return h;
}

std::string journalPathOf(const std::string& manifestPath) {
  constexpr std::string_view name = "manifest.json";
  std::string_view dir = manifestPath;
  if (dir.size() >= name.size() && dir.substr(dir.size() - name.size()) == name)
    dir.remove_suffix(name.size());
  return std::string(dir) + ".quillsafe-manifest.journal";
}

std::string parentOf(const std::string& path) {
  const size_t root = platform::rootLength(path);
  size_t end = path.size();
  while (end > root && !platform::isSeparator(path[end - 1])) --end;
  if (end == 0) return ".";
  while (end > root + 1 && platform::isSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

uint8_t flagsOf(const Entry& e) {
  return static_cast<uint8_t>((e.md5Later ? 1 : 0) | static_cast<uint8_t>(e.suspect) << 1 |
                              (e.dropped ? 8 : 0));
}
void applyFlags(Entry& e, uint8_t f) {
  e.md5Later = f & 1;
  const uint8_t s = f >> 1 & 3;
  e.suspect = s == 2 ? Suspect::damaged : s == 1 ? Suspect::changed : Suspect::none;
  e.dropped = f & 8;
}

// One record: kind 1 sets a path's entry, kind 2 drops it.
void encodeRecord(std::string& out, std::string_view rel, const Entry& e) {
  std::string payload;
  payload += static_cast<char>(e.dropped ? 2 : 1);
  put32(payload, static_cast<uint32_t>(rel.size()));
  payload.append(rel);
  if (!e.dropped) {
    put64(payload, static_cast<uint64_t>(e.size));
    put64(payload, static_cast<uint64_t>(e.mtimeMs));
    put64(payload, e.item);
    payload.append(reinterpret_cast<const char*>(e.md5.data()), e.md5.size());
    payload += static_cast<char>(flagsOf(e));
  }
  put32(out, static_cast<uint32_t>(payload.size()));
  put32(out, crc32(payload.data(), payload.size()));
  out += payload;
}

// Decodes the record at p (n bytes left); its length, or 0 when it does not check out.
size_t decodeRecord(const char* p, size_t n, std::string_view& rel, Entry& e) {
  if (n < 8) return 0;
  const uint64_t len = get(p, 4);
  if (len > kMaxRecord || len + 8 > n || len < 5) return 0;
  const char* q = p + 8;
  if (crc32(q, len) != static_cast<uint32_t>(get(p + 4, 4))) return 0;
  const int kind = static_cast<unsigned char>(q[0]);
  const uint64_t pathLen = get(q + 1, 4);
  if (pathLen > len - 5) return 0;
  rel = std::string_view(q + 5, pathLen);
  const char* v = q + 5 + pathLen;
  const size_t rest = len - 5 - pathLen;
  e = Entry{};
  if (kind == 2 && rest == 0) {
    e.dropped = true;
  } else if (kind == 1 && rest == 41) {
    e.size = static_cast<int64_t>(get(v, 8));
    e.mtimeMs = static_cast<int64_t>(get(v + 8, 8));
    e.item = get(v + 16, 8);
    std::memcpy(e.md5.data(), v + 24, 16);
    applyFlags(e, static_cast<uint8_t>(v[40]));
    e.dropped = false;
  } else {
    return 0;
  }
  return static_cast<size_t>(len) + 8;
}

// Reads manifest.json's layout a piece at a time: an object of objects, each holding the entry's
// members. Anything else is passed over; a damaged file ends the reading with what came before.
class ManifestReader {
 public:
  explicit ManifestReader(platform::File& f) : f_(f), buf_(kBlockBytes, '\0') {}

  // Calls take(rel, entry) for each entry; false when the file is damaged.
  template <class Take>
  bool read(Take&& take) {
    if (!ws() || next() != '{') return false;
    if (!ws()) return false;
    if (peek() == '}') return true;
    std::string key;
    for (;;) {
      if (!ws() || !string(key) || !ws() || next() != ':' || !ws()) return false;
      if (peek() == '{') {
        Entry e;
        if (!entry(e)) return false;
        if (key.size() <= kMaxPath) take(key, e);
      } else if (!skip()) {
        return false;
      }
      if (!ws()) return false;
      const int c = next();
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

 private:
  int peek() {
    if (at_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[at_]);
  }
  int next() {
    const int c = peek();
    if (c >= 0) ++at_;
    return c;
  }
  bool fill() {
    if (eof_) return false;
    std::error_code ec;
    const int64_t n = f_.pread(buf_.data(), buf_.size(), off_, ec);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    off_ += n;
    at_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
  bool ws() {
    for (;;) {
      const int c = peek();
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c >= 0;
      ++at_;
    }
  }
  bool hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = next();
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  // A string into out (at most a little past kMaxPath bytes are kept; the rest is read over).
  bool string(std::string& out) {
    out.clear();
    if (next() != '"') return false;
    for (;;) {
      // The plain run up to the next quote or escape, taken at once.
      if (at_ == end_ && !fill()) return false;
      size_t run = at_;
      while (run < end_ && buf_[run] != '"' && buf_[run] != '\\' &&
             static_cast<unsigned char>(buf_[run]) >= 0x20)
        ++run;
      if (out.size() <= kMaxPath) out.append(buf_, at_, std::min(run - at_, kMaxPath + 1 - out.size()));
      at_ = run;
      if (at_ == end_) continue;  // the run goes on in the next piece
      const int c = next();
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      const int e = next();
      uint32_t cp = 0;
      switch (e) {
        case '"':
          cp = '"';
          break;
        case '\\':
          cp = '\\';
          break;
        case '/':
          cp = '/';
          break;
        case 'b':
          cp = '\b';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 't':
          cp = '\t';
          break;
        case 'u': {
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t lo = 0;
            if (next() != '\\' || next() != 'u' || !hex4(lo) || lo < 0xdc00 || lo >= 0xe000) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return false;
          }
          break;
        }
        default:
          return false;
      }
      if (out.size() <= kMaxPath) utf8(out, cp);
    }
  }
  // A number's text; whole numbers that fit go to v.
  bool number(std::optional<int64_t>& v) {
    bool neg = false, whole = true, any = false, over = false;
    uint64_t m = 0;
    if (peek() == '-') {
      neg = true;
      ++at_;
    }
    for (;;) {
      const int c = peek();
      if (c >= '0' && c <= '9') {
        any = true;
        if (whole && !over) {
          if (m > (UINT64_MAX - 9) / 10) over = true;
          m = m * 10 + static_cast<uint64_t>(c - '0');
        }
        ++at_;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        whole = false;
        ++at_;
      } else {
        break;
      }
    }
    if (!any) return false;
    v.reset();
    if (whole && !over) {
      if (!neg && m <= static_cast<uint64_t>(INT64_MAX)) v = static_cast<int64_t>(m);
      if (neg && m <= static_cast<uint64_t>(INT64_MAX) + 1) v = static_cast<int64_t>(0 - m);
    }
    return true;
  }
  bool literal(const char* word) {
    for (const char* p = word; *p; ++p)
      if (next() != *p) return false;
    return true;
  }
  // Any value, nested as deep as it likes (no recursion: a stack of the open brackets).
  bool skip() {
    std::string ignored;
    std::optional<int64_t> n;
    std::vector<char> open;
    for (;;) {
      if (!ws()) return false;
      const int c = peek();
      if (c == '{' || c == '[') {
        ++at_;
        if (!ws()) return false;
        if (peek() != (c == '{' ? '}' : ']')) {
          if (open.size() >= kMaxPath) return false;
          open.push_back(static_cast<char>(c));
          if (c == '{' && (!string(ignored) || !ws() || next() != ':')) return false;
          continue;
        }
        ++at_;  // an empty one: a whole value
      } else if (c == '"') {
        if (!string(ignored)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
      } else if (!number(n)) {
        return false;
      }
      // A value is complete: close what it completes, or go on after a comma.
      for (;;) {
        if (open.empty()) return true;
        if (!ws()) return false;
        const int d = next();
        if (d == (open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        if (d != ',') return false;
        if (open.back() == '{' && (!ws() || !string(ignored) || !ws() || next() != ':')) return false;
        break;
      }
    }
  }
  bool entry(Entry& e) {
    ++at_;  // '{'
    if (!ws()) return false;
    if (peek() == '}') {
      ++at_;
      return true;
    }
    std::string& name = name_;
    std::string& text = text_;
    for (;;) {
      if (!ws() || !string(name) || !ws() || next() != ':' || !ws()) return false;
      const int c = peek();
      if ((name == "size" || name == "mtimeMs") && (c == '-' || (c >= '0' && c <= '9'))) {
        std::optional<int64_t> v;
        if (!number(v)) return false;
        if (v) (name == "size" ? e.size : e.mtimeMs) = *v;
      } else if ((name == "item" || name == "md5" || name == "suspect") && c == '"') {
        if (!string(text)) return false;
        if (name == "item") {
          e.item = parseItemKey(text);
        } else if (name == "md5") {
          if (auto d = parseDigest(text)) e.md5 = *d;
        } else {
          e.suspect = text == "damaged"   ? Suspect::damaged
                      : text == "changed" ? Suspect::changed
                                          : Suspect::none;
        }
      } else if (name == "md5Later" && (c == 't' || c == 'f')) {
        if (!literal(c == 't' ? "true" : "false")) return false;
        e.md5Later = c == 't';
      } else if (!skip()) {
        return false;
      }
      if (!ws()) return false;
      const int d = next();
      if (d == '}') return true;
      if (d != ',') return false;
    }
  }

  platform::File& f_;
  std::string buf_;
  std::string name_, text_;  // kept between entries, so that reading one allocates nothing
  size_t at_ = 0, end_ = 0;
  int64_t off_ = 0;
  bool eof_ = false;
};

}  // namespace

// The table: paths in blocks of one arena, fixed-size records, and open-addressing indexes of
// record numbers (by path; by content and by size, each the head of a chain through the records).
// Records are never removed while the table lives (a dropped entry keeps its record), so a
// record's number and path stay put, and the blocks and chunks never move.
struct Manifest::Table {
  struct Rec {
    Entry e;
    uint32_t pathAt = 0;
    uint32_t pathLen = 0;
    uint32_t nextContent = kNone;
    uint32_t nextSize = kNone;
  };
  struct Index {
    // The low 32 bits of the key's hash above the record number + 1; 0 is empty. The hash bits
    // spare a look at the record for most slots that do not match, and place a slot without it.
    std::vector<uint64_t> slots;
    size_t used = 0;
  };

  std::vector<std::unique_ptr<char[]>> blocks;
  size_t blockUsed = kBlockBytes;
  std::vector<std::unique_ptr<Rec[]>> chunks;
  uint32_t count = 0;
  Index byPath, byContent, bySize;
  std::vector<uint32_t> order;  // records saved in manifest.json, in path order
  std::vector<uint32_t> fresh;  // records of paths added since, in the order they came
  bool freshSorted = true;
  ManifestTotals totals;

  Table() {
    blocks.reserve(kMaxBlocks);
    chunks.reserve(kMaxChunks);
  }

  Rec& rec(uint32_t id) { return chunks[id / kChunkRecs][id % kChunkRecs]; }
  const Rec& rec(uint32_t id) const { return chunks[id / kChunkRecs][id % kChunkRecs]; }
  std::string_view path(uint32_t id) const {
    const Rec& r = rec(id);
    return {blocks[r.pathAt / kBlockBytes].get() + r.pathAt % kBlockBytes, r.pathLen};
  }

  // Room for about this many entries in the path and content indexes (sizes repeat: that one
  // grows as it needs).
  void reserve(size_t entries) {
    size_t cap = 1024;
    while (cap * 3 < entries * 4) cap <<= 1;
    for (Index* ix : {&byPath, &byContent})
      if (ix->slots.size() < cap) rehash(*ix, cap);
  }

  uint64_t hashOf(const Index& ix, uint32_t id) const {
    if (&ix == &byPath) return pathHash(path(id));
    if (&ix == &byContent) return mix(contentKey(rec(id).e.md5));
    return mix(static_cast<uint64_t>(rec(id).e.size));
  }

  void rehash(Index& ix, size_t cap) {
    std::vector<uint64_t> old;
    old.swap(ix.slots);
    ix.slots.assign(cap, 0);
    for (uint64_t s : old)
      if (s) place(ix, s);
  }
  static uint64_t slotOf(uint64_t h, uint32_t id) { return (h & 0xffffffffull) << 32 | (uint64_t{id} + 1); }
  static uint32_t idOf(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
  static void setId(uint64_t& slot, uint32_t id) { slot = (slot & ~0xffffffffull) | (uint64_t{id} + 1); }
  void place(Index& ix, uint64_t slotValue) {
    const size_t mask = ix.slots.size() - 1;
    size_t i = (slotValue >> 32) & mask;
    while (ix.slots[i]) i = (i + 1) & mask;
    ix.slots[i] = slotValue;
  }
  void insert(Index& ix, uint32_t id) {
    if ((ix.used + 1) * 4 > ix.slots.size() * 3) rehash(ix, std::max<size_t>(1024, ix.slots.size() * 2));
    place(ix, slotOf(hashOf(ix, id), id));
    ++ix.used;
  }
  // The slot whose record matches, or nullptr.
  template <class Match>
  uint64_t* find(Index& ix, uint64_t h, Match&& match) {
    if (ix.slots.empty()) return nullptr;
    const size_t mask = ix.slots.size() - 1;
    const uint64_t bits = (h & 0xffffffffull) << 32;
    for (size_t i = (h & 0xffffffffull) & mask;; i = (i + 1) & mask) {
      const uint64_t s = ix.slots[i];
      if (!s) return nullptr;
      if ((s & ~0xffffffffull) == bits && match(idOf(s))) return &ix.slots[i];
    }
  }
  // Empties a slot, moving later ones of its run back so that every lookup still finds them.
  void erase(Index& ix, uint64_t* slot) {
    const size_t mask = ix.slots.size() - 1;
    size_t i = static_cast<size_t>(slot - ix.slots.data());
    ix.slots[i] = 0;
    --ix.used;
    for (size_t j = (i + 1) & mask; ix.slots[j]; j = (j + 1) & mask) {
      const size_t home = (ix.slots[j] >> 32) & mask;
      // The entry at j may move to i when its home is not within (i, j] (cyclically).
      const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!between) {
        ix.slots[i] = ix.slots[j];
        ix.slots[j] = 0;
        i = j;
      }
    }
  }

  uint32_t findPath(std::string_view p) {
    uint64_t* s = find(byPath, pathHash(p), [&](uint32_t id) { return path(id) == p; });
    return s ? idOf(*s) : kNone;
  }

  uint32_t add(std::string_view p, const Entry& e) {
    if (p.size() > kMaxPath || count >= kMaxChunks * kChunkRecs) return kNone;
    if (blockUsed + p.size() > kBlockBytes) {
      if (blocks.size() >= kMaxBlocks) return kNone;
      blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      blockUsed = 0;
    }
    if (count % kChunkRecs == 0) chunks.push_back(std::make_unique<Rec[]>(kChunkRecs));
    const uint32_t id = count++;
    Rec& r = rec(id);
    r.pathAt = static_cast<uint32_t>((blocks.size() - 1) * kBlockBytes + blockUsed);
    r.pathLen = static_cast<uint32_t>(p.size());
    std::memcpy(blocks.back().get() + blockUsed, p.data(), p.size());
    blockUsed += p.size();
    r.e = e;
    insert(byPath, id);
    link(id);
    return id;
  }

  // The content and size chains hold the records with a known digest.
  void link(uint32_t id) {
    Rec& r = rec(id);
    if (!known(r.e.md5)) return;
    for (Index* ix : {&byContent, &bySize}) {
      const bool content = ix == &byContent;
      uint64_t* head = find(*ix, hashOf(*ix, id), [&](uint32_t h) {
        return content ? rec(h).e.md5 == r.e.md5 : rec(h).e.size == r.e.size;
      });
      uint32_t& next = content ? r.nextContent : r.nextSize;
      if (head) {
        next = idOf(*head);
        setId(*head, id);
      } else {
        next = kNone;
        insert(*ix, id);
      }
    }
  }
  void unlink(uint32_t id) {
    Rec& r = rec(id);
    if (!known(r.e.md5)) return;
    for (Index* ix : {&byContent, &bySize}) {
      const bool content = ix == &byContent;
      auto nextOf = [&](uint32_t x) -> uint32_t& { return content ? rec(x).nextContent : rec(x).nextSize; };
      uint64_t* head = find(*ix, hashOf(*ix, id), [&](uint32_t h) {
        return content ? rec(h).e.md5 == r.e.md5 : rec(h).e.size == r.e.size;
      });
      if (!head) continue;
      if (idOf(*head) == id) {
        if (nextOf(id) == kNone)
          erase(*ix, head);
        else
          setId(*head, nextOf(id));
      } else {
        for (uint32_t x = idOf(*head); nextOf(x) != kNone; x = nextOf(x))
          if (nextOf(x) == id) {
            nextOf(x) = nextOf(id);
            break;
          }
      }
      nextOf(id) = kNone;
    }
  }

  // A path known not to be there yet.
  uint32_t addNew(std::string_view p, Entry e) {
    e.dropped = false;
    const uint32_t id = add(p, e);
    if (id == kNone) return kNone;
    totals.count += 1;
    totals.bytes += e.size;
    return id;
  }

  // Sets a path's entry; its record number (kNone when it cannot be kept).
  uint32_t set(std::string_view p, Entry e, bool& added) {
    e.dropped = false;
    added = false;
    uint32_t id = findPath(p);
    if (id == kNone) {
      id = add(p, e);
      if (id == kNone) return kNone;
      added = true;
      fresh.push_back(id);
      freshSorted = false;
    } else {
      Rec& r = rec(id);
      if (!r.e.dropped) {
        totals.count -= 1;
        totals.bytes -= r.e.size;
      }
      const bool rekey = r.e.md5 != e.md5 || r.e.size != e.size;
      if (rekey) unlink(id);
      r.e = e;
      if (rekey) link(id);
    }
    totals.count += 1;
    totals.bytes += e.size;
    return id;
  }

  void drop(uint32_t id) {
    Rec& r = rec(id);
    if (r.e.dropped) return;
    r.e.dropped = true;
    totals.count -= 1;
    totals.bytes -= r.e.size;
  }

  void sortFresh() {
    if (freshSorted) return;
    std::sort(fresh.begin(), fresh.end(), [&](uint32_t a, uint32_t b) { return path(a) < path(b); });
    freshSorted = true;
  }
};

Manifest::Manifest(core::SaveLocation& save, core::Log& log, const core::TimeSource& time)
    : save_(save), log_(log), time_(time), t_(std::make_unique<Table>()) {}

Manifest::~Manifest() { stopWriter(); }

bool fileIsItems(const std::string& path, const platform::FileInfo& fi, const ItemRef& item) {
  if (!fi.exists || fi.isDir || fi.size != item.size) return false;
  std::error_code ec;
  const auto f = platform::File::openRead(path, ec);
  if (ec) return false;
  if (const auto tag = f.tag()) return *tag == item.owner;
  return timesMatch(fi.mtimeMs, item.mtimeMs);
}

std::optional<Digest> parseDigest(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  static const auto value = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
    return t;
  }();
  Digest d{};
  for (size_t i = 0; i < 32; i += 2) {
    const int hi = value[static_cast<unsigned char>(hex[i])],
              lo = value[static_cast<unsigned char>(hex[i + 1])];
    if ((hi | lo) < 0) return std::nullopt;
    d[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

std::string formatDigest(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

// The records of a journal file: applied through apply(rel, entry) up to the first that does not
// check out. End of the good part, or -1 when the file is of a newer layout (nothing applied).
template <class Apply>
int64_t replayJournal(const std::string& text, Apply&& apply) {
  if (text.size() < kJournalHeader || std::memcmp(text.data(), kJournalMagic, sizeof kJournalMagic) != 0)
    return 0;
  if (get(text.data() + 8, 4) > kJournalVersion) return -1;
  size_t at = kJournalHeader;
  std::string_view rel;
  Entry e;
  while (const size_t n = decodeRecord(text.data() + at, text.size() - at, rel, e)) {
    apply(rel, e);
    at += n;
  }
  return static_cast<int64_t>(at);
}

// Writes a journal made of the given records (a header first) durably in place of path.
std::error_code writeJournalFile(const std::string& path, std::string_view records) {
  return platform::writeFileDurable(path, journalHeader() + std::string(records));
}

}  // namespace

std::unique_ptr<Manifest::Table> Manifest::readTable(const std::string& manifestPath, bool& journalUsable,
                                                     int64_t& journalBytes, int64_t& manifestBytes,
                                                     bool& fileExpected) {
  auto t = std::make_unique<Table>();
  journalUsable = true;
  journalBytes = 0;
  manifestBytes = 0;
  fileExpected = false;
  std::error_code ec;
  {
    auto f = platform::File::openRead(manifestPath, ec);
    if (!ec) {
      fileExpected = true;
      manifestBytes = f.size(ec);
      // About 120 bytes an entry with a digest in the file's layout (fewer without: the indexes
      // then grow once or twice while loading).
      t->reserve(static_cast<size_t>(std::max<int64_t>(manifestBytes, 0) / 120));
      ManifestReader reader(f);
      std::string_view last;
      bool sorted = true;
      const bool whole = reader.read([&](const std::string& rel, const Entry& e) {
        // While the keys come in order (as this service writes them) each is new: no need to
        // look for it first.
        const bool after = sorted && (t->order.empty() || last < rel);
        bool added = true;
        const uint32_t id = after ? t->addNew(rel, e) : t->set(rel, e, added);
        if (id == kNone || !added) return;
        const std::string_view p = t->path(id);
        if (!after) sorted = false;
        t->order.push_back(id);
        last = p;
      });
      t->fresh.clear();
      t->freshSorted = true;
      if (!sorted)
        std::sort(t->order.begin(), t->order.end(),
                  [&](uint32_t a, uint32_t b) { return t->path(a) < t->path(b); });
      if (!whole) log_.logf("备份清单文件已损坏，读出其中 {} 个文件", t->order.size());
    }
  }
  // The journal: what changed since manifest.json was written. A fold that was cut short leaves
  // the journal it was folding beside the newer one; both apply, the older first.
  const std::string jpath = journalPathOf(manifestPath);
  const std::string oldPath = jpath + ".old";
  std::string kept;  // the good records of both, when they are to be joined
  bool hadOld = false;
  for (const std::string& p : {oldPath, jpath}) {
    auto text = platform::readFile(p);
    if (!text) continue;
    const int64_t good = replayJournal(*text, [&](std::string_view rel, const Entry& e) {
      uint32_t id = t->findPath(rel);
      if (e.dropped) {
        if (id != kNone) t->drop(id);
        return;
      }
      bool added = false;
      (void)t->set(rel, e, added);
    });
    if (good < 0) {
      // Written by a newer version: left as it stands, for that version to read. This copy keeps
      // to manifest.json alone until it is gone.
      log_.logf("备份清单日志来自更新的版本，保持原样不读：{}", p);
      journalUsable = false;
      continue;
    }
    if (p == oldPath) hadOld = true;
    if (good > static_cast<int64_t>(kJournalHeader))
      kept.append(*text, kJournalHeader, static_cast<size_t>(good) - kJournalHeader);
    if (p == jpath && !hadOld && good < static_cast<int64_t>(text->size()) && journalUsable) {
      // A torn last record (the write was cut): what follows the good part is cut away, so that
      // later records are not written behind it.
      if (good >= static_cast<int64_t>(kJournalHeader)) {
        auto f = platform::File::openExisting(p, ec);
        if (!ec) {
          (void)f.truncate(good);
          (void)f.sync();
        }
      } else {
        (void)writeJournalFile(p, {});
      }
    }
  }
  if (journalUsable && hadOld) {
    // Both in one journal again, then the older one goes.
    if (!writeJournalFile(jpath, kept)) (void)platform::removeFile(oldPath);
  }
  journalBytes = static_cast<int64_t>(kept.size());
  return t;
}

void Manifest::adoptTable(std::unique_ptr<Table> t, const std::string& manifestPath) {
  t_ = std::move(t);
  manifestPath_ = manifestPath;
  dirty_ = false;
  pending_.clear();
  jbuf_.clear();
  foldDue_ = false;
  jfile_.close();
  jEnd_ = 0;
}

void Manifest::loadManifest() {
  std::lock_guard save(saveMu);
  std::lock_guard jf(jfileMu_);
  const std::string path = save_.paths()->manifestPath;
  bool usable = true, expected = false;
  int64_t jbytes = 0, mbytes = 0;
  auto t = readTable(path, usable, jbytes, mbytes, expected);
  std::lock_guard lk(manMu);
  const bool any = expected || jbytes > 0;
  adoptTable(std::move(t), path);
  journalUsable_ = usable;
  journalBytes_ = jbytes;
  manifestBytes_ = mbytes;
  fileExpected_ = expected;
  {
    std::lock_guard jl(jMu_);
    durable_ = appended_;
  }
  if (any) log_.logf("已加载备份清单：{} 个文件", t_->totals.count);
}

void Manifest::switchTo(const std::string& saveDir) {
  saveOnce();
  std::lock_guard save(saveMu);
  // The new directory's table is read while the old one still answers; only the exchange holds
  // the others up.
  const std::string path = core::joinUnder(saveDir, "manifest.json");
  bool usable = true, expected = false;
  int64_t jbytes = 0, mbytes = 0;
  auto t = readTable(path, usable, jbytes, mbytes, expected);
  std::unique_ptr<Table> old;
  {
    std::lock_guard jf(jfileMu_);
    std::lock_guard lk(manMu);
    // What the old table still has unwritten goes to its own journal first.
    if (!jbuf_.empty() && journalUsable_) {
      std::string buf;
      buf.swap(jbuf_);
      appendJournal(buf, journalPathOf(manifestPath_));
    }
    old = std::move(t_);
    save_.set(saveDir);
    adoptTable(std::move(t), path);
    journalUsable_ = usable;
    journalBytes_ = jbytes;
    manifestBytes_ = mbytes;
    fileExpected_ = expected;
    std::lock_guard jl(jMu_);
    durable_ = appended_;
    jcv_.notify_all();
  }
  if (expected || jbytes > 0) log_.logf("已加载备份清单：{} 个文件", totals().count);
  // The old table is freed here, outside every lock.
}

void Manifest::setLocked(const std::string& rel, Entry e) {
  bool added = false;
  const uint32_t id = t_->set(rel, e, added);
  if (id != kNone) markDirtyLocked(id);
}

std::vector<std::pair<std::string, Entry>> Manifest::holdersOf(int64_t size, const Digest& md5, size_t most) {
  std::vector<std::pair<std::string, Entry>> out;
  if (!known(md5)) return out;
  std::lock_guard lk(manMu);
  Table& t = *t_;
  const uint64_t* head =
      t.find(t.byContent, mix(contentKey(md5)), [&](uint32_t h) { return t.rec(h).e.md5 == md5; });
  for (uint32_t id = head ? Table::idOf(*head) : kNone; id != kNone && out.size() < most;
       id = t.rec(id).nextContent) {
    const Entry& e = t.rec(id).e;
    if (!e.dropped && e.suspect == Suspect::none && e.size == size) out.emplace_back(t.path(id), e);
  }
  return out;
}

std::vector<std::pair<std::string, Entry>> Manifest::holdersOfSize(int64_t size, size_t most) {
  std::vector<std::pair<std::string, Entry>> out;
  std::lock_guard lk(manMu);
  Table& t = *t_;
  const uint64_t* head =
      t.find(t.bySize, mix(static_cast<uint64_t>(size)), [&](uint32_t h) { return t.rec(h).e.size == size; });
  for (uint32_t id = head ? Table::idOf(*head) : kNone; id != kNone && out.size() < most;
       id = t.rec(id).nextSize) {
    const Entry& e = t.rec(id).e;
    if (!e.dropped && e.suspect == Suspect::none && known(e.md5)) out.emplace_back(t.path(id), e);
  }
  return out;
}

void Manifest::dropLocked(const std::string& rel, const Entry& seen) {
  const uint32_t id = t_->findPath(rel);
  if (id == kNone) return;
  const Entry& cur = t_->rec(id).e;
  if (cur.dropped) return;
  // Changed since it was looked at (a new upload recorded it): that one stands.
  if (cur.size != seen.size || cur.mtimeMs != seen.mtimeMs || cur.item != seen.item) return;
  t_->drop(id);
  markDirtyLocked(id);
}

void Manifest::markDirtyLocked(uint32_t id) {
  pending_.push_back(id);
  if (dirty_) return;  // the writer is already counting down to its save
  dirtySince_ = time_.now();
  dirty_ = true;
  cv_.notify_all();
}

uint64_t Manifest::journalLocked(uint32_t id) {
  encodeRecord(jbuf_, t_->path(id), t_->rec(id).e);
  return ++appended_;
}

void Manifest::waitDurable(uint64_t seq) {
  for (;;) {
    bool usable;
    {
      std::lock_guard lk(manMu);
      usable = journalUsable_;
    }
    std::unique_lock jl(jMu_);
    if (durable_ >= seq) return;
    if (!usable) {
      // No journal to write to: the whole file is the only durable form. One fold takes in
      // everything recorded before it (a failed one is logged and tried again by the writer).
      jl.unlock();
      saveOnce();
      return;
    }
    if (writing_) {
      // Another caller is writing: its sync may carry this record too.
      jcv_.wait(jl);
      continue;
    }
    writing_ = true;
    jl.unlock();
    const uint64_t reached = writeJournal();
    jl.lock();
    durable_ = std::max(durable_, reached);
    writing_ = false;
    jcv_.notify_all();
  }
}

uint64_t Manifest::writeJournal() {
  std::lock_guard jf(jfileMu_);
  std::string buf;
  uint64_t upto;
  std::string jpath;
  {
    std::lock_guard lk(manMu);
    buf.swap(jbuf_);
    upto = appended_;
    jpath = journalPathOf(manifestPath_);
    if (!journalUsable_) return upto;  // folded instead
  }
  if (buf.empty()) return upto;
  const bool ok = appendJournal(buf, jpath);
  std::lock_guard lk(manMu);
  if (!ok) {
    // Kept for the next write; a fold meanwhile makes it durable the other way.
    jbuf_.insert(0, buf);
    foldDue_ = true;
    cv_.notify_all();
    return upto;
  }
  journalBytes_ += static_cast<int64_t>(buf.size());
  if (journalBytes_ * kFoldDivisor > manifestBytes_ && !foldDue_) {
    foldDue_ = true;
    cv_.notify_all();
  }
  return upto;
}

bool Manifest::appendJournal(const std::string& buf, const std::string& jpath) {
  std::error_code ec;
  // A journal that went with its folder (or was never made) is begun anew.
  if (jfile_.isOpen() && !platform::statPath(jpath).exists) jfile_.close();
  if (!jfile_.isOpen()) {
    if (platform::statPath(jpath).exists) {
      jfile_ = platform::File::openExisting(jpath, ec);
      if (!ec) jEnd_ = jfile_.size(ec);
    } else {
      ec = writeJournalFile(jpath, {});
      if (!ec) jfile_ = platform::File::openExisting(jpath, ec);
      jEnd_ = static_cast<int64_t>(kJournalHeader);
    }
  }
  if (!ec) ec = jfile_.pwriteAll(buf.data(), buf.size(), jEnd_);
  if (!ec) ec = jfile_.syncData();
  if (ec) {
    jfile_.close();
    if (!journalFailing_) log_.logf("备份清单保存失败：{}", platform::errorText(ec));
    journalFailing_ = true;
    return false;
  }
  if (journalFailing_) log_.line("备份清单已重新保存");
  journalFailing_ = false;
  jEnd_ += static_cast<int64_t>(buf.size());
  stallAt("journal");
  return true;
}

Look Manifest::look(const std::string& rel, const ItemRef& item, bool adopt) {
  Look out;
  if (!safeRelPath(rel)) {
    out.occupied = true;  // an unsafe path is nobody's to take
    return out;
  }
  std::optional<Entry> e = lookup(rel);
  const auto fi = platform::statPath(diskPath(save_.paths()->saveDir, rel));
  out.blocked = fi.blocked;
  if (e && (!fi.exists || fi.isDir || fi.size != e->size)) {
    // The entry's file is gone (or replaced by something else): it holds nothing any more.
    std::lock_guard lk(manMu);
    dropLocked(rel, *e);
    e.reset();
  }
  out.occupied = e.has_value() || fi.exists;
  if (e && e->suspect != Suspect::none) {
    // A file a verify pass found spoiled holds nothing. The item's own damaged file gives way to
    // its upload; one changed on the PC is someone's edit, and the upload goes beside it.
    const bool items =
        e->item != 0 ? e->item == item.key : e->size == item.size && timesMatch(e->mtimeMs, item.mtimeMs);
    out.occupied = !(items && e->suspect == Suspect::damaged);
    return out;
  }
  if (e) {
    if (e->size != item.size) return out;
    if (timesMatch(e->mtimeMs, item.mtimeMs)) {
      out.held = e->item == 0 || e->item == item.key;
    } else {
      // An older entry of another time: the file is that entry's, unless its own time is ours.
      out.held = e->item == 0 && timesMatch(fi.mtimeMs, item.mtimeMs);
    }
    return out;
  }
  // A file that no entry claims (its entry was never saved, or it came from elsewhere) is the
  // item only when it says so itself: it is recorded with the item's own time, so that the
  // next check finds it held the same way.
  const std::string path = diskPath(save_.paths()->saveDir, rel);
  // Found under another spelling (the file system ignores letter case): another name's file.
  if (!platform::spelledAs(path, static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1))
    return out;
  if (!fileIsItems(path, fi, item)) return out;
  out.held = true;
  if (adopt) {
    std::lock_guard lk(manMu);
    const uint32_t id = t_->findPath(rel);
    if (id == kNone || t_->rec(id).e.dropped) setLocked(rel, Entry{item.size, item.mtimeMs, item.key});
  }
  return out;
}

void Manifest::record(const std::string& rel, int64_t size, int64_t mtimeMs, uint64_t item, const Digest& md5,
                      const std::string& manifestPath) {
  recordAll({Recorded{rel, size, mtimeMs, item, md5}}, manifestPath);
}

void Manifest::recordAll(const std::vector<Recorded>& files, const std::string& manifestPath) {
  if (files.empty()) return;
  std::unique_lock lk(manMu);
  if (!manifestPath.empty() && manifestPath != manifestPath_) {
    lk.unlock();
    recordInFile(manifestPath, files);
    return;
  }
  uint64_t seq = 0;
  for (const auto& f : files) {
    bool added = false;
    const uint32_t id = t_->set(f.rel, Entry{f.size, f.mtimeMs, f.item, f.md5}, added);
    if (id != kNone) seq = journalLocked(id);
  }
  lk.unlock();
  if (seq) waitDurable(seq);
}

void Manifest::recordInFile(const std::string& path, const std::vector<Recorded>& files) {
  // The directory was switched away from meanwhile: the entries go to that directory's journal,
  // where its next load finds them.
  std::lock_guard save(saveMu);
  const std::string jpath = journalPathOf(path);
  std::string records;
  for (const auto& f : files) encodeRecord(records, f.rel, Entry{f.size, f.mtimeMs, f.item, f.md5});
  auto text = platform::readFile(jpath);
  const int64_t end = text ? replayJournal(*text, [](auto&&...) {}) : 0;
  std::error_code ec;
  if (end < 0) {
    // A newer version's journal stands there: the whole file takes the entries instead.
    std::map<std::string, Entry> table;
    if (auto f = platform::File::openRead(path, ec); !ec)
      ManifestReader(f).read([&](const std::string& rel, const Entry& e) { table[rel] = e; });
    for (const auto& f : files) table[f.rel] = Entry{f.size, f.mtimeMs, f.item, f.md5};
    std::vector<std::pair<const std::string*, Entry>> rows;
    for (const auto& kv : table) rows.emplace_back(&kv.first, kv.second);
    ec = platform::writeFileDurable(path, encodeRows(rows));
  } else if (text && end == static_cast<int64_t>(text->size()) &&
             end >= static_cast<int64_t>(kJournalHeader)) {
    auto f = platform::File::openExisting(jpath, ec);
    if (!ec) ec = f.pwriteAll(records.data(), records.size(), end);
    if (!ec) ec = f.syncData();
  } else {
    // None there, or one with a torn end: the good part and these records.
    std::string good;
    if (end > static_cast<int64_t>(kJournalHeader))
      good = text->substr(kJournalHeader, static_cast<size_t>(end) - kJournalHeader);
    ec = writeJournalFile(jpath, good + records);
  }
  if (ec) log_.logf("备份清单保存失败：{}", platform::errorText(ec));
}

namespace {
bool sameFile(const Entry& a, const Entry& b) {
  return a.size == b.size && a.mtimeMs == b.mtimeMs && a.item == b.item && a.md5 == b.md5;
}
}  // namespace

bool Manifest::recordLaterDigest(const std::string& rel, const Entry& seen, const Digest& md5) {
  std::lock_guard lk(manMu);
  const uint32_t id = t_->findPath(rel);
  if (id == kNone) return false;
  Entry& cur = t_->rec(id).e;
  if (cur.dropped || !sameFile(cur, seen) || known(cur.md5)) return false;
  cur.md5 = md5;
  cur.md5Later = true;
  t_->link(id);
  markDirtyLocked(id);
  return true;
}

bool Manifest::markSuspect(const std::string& rel, const Entry& seen, Suspect s) {
  std::lock_guard lk(manMu);
  const uint32_t id = t_->findPath(rel);
  if (id == kNone) return false;
  Entry& cur = t_->rec(id).e;
  if (cur.dropped || !sameFile(cur, seen)) return false;
  if (cur.suspect != s) {
    cur.suspect = s;
    markDirtyLocked(id);
  }
  return true;
}

bool Manifest::dropGone(const std::string& rel, const Entry& seen) {
  std::lock_guard lk(manMu);
  const uint32_t id = t_->findPath(rel);
  if (id == kNone) return false;
  const Entry& cur = t_->rec(id).e;
  if (cur.dropped || !sameFile(cur, seen)) return false;
  dropLocked(rel, seen);
  return true;
}

std::vector<std::pair<std::string, Entry>> Manifest::entriesAfter(const std::string& after, size_t most,
                                                                  std::string* manifestPath) {
  std::vector<std::pair<std::string, Entry>> out;
  std::lock_guard lk(manMu);
  if (manifestPath) *manifestPath = manifestPath_;
  Table& t = *t_;
  t.sortFresh();
  // Two sorted runs, the saved paths and those added since, merged from the first path past
  // `after`.
  const auto past = [&](const std::vector<uint32_t>& v) {
    return std::upper_bound(v.begin(), v.end(), std::string_view(after),
                            [&](std::string_view a, uint32_t id) { return a < t.path(id); });
  };
  auto a = past(t.order), b = past(t.fresh);
  while (out.size() < most && (a != t.order.end() || b != t.fresh.end())) {
    uint32_t id;
    if (b == t.fresh.end() || (a != t.order.end() && t.path(*a) < t.path(*b)))
      id = *a++;
    else
      id = *b++;
    const Entry& e = t.rec(id).e;
    if (!e.dropped) out.emplace_back(t.path(id), e);
  }
  return out;
}

std::optional<Entry> Manifest::lookup(const std::string& rel) {
  std::lock_guard lk(manMu);
  const uint32_t id = t_->findPath(rel);
  if (id == kNone || t_->rec(id).e.dropped) return std::nullopt;
  return t_->rec(id).e;
}

void Manifest::lookupMany(const std::vector<std::string>& rels, std::vector<std::optional<Entry>>& out) {
  out.assign(rels.size(), std::nullopt);
  std::lock_guard lk(manMu);
  for (size_t i = 0; i < rels.size(); ++i) {
    const uint32_t id = t_->findPath(rels[i]);
    if (id != kNone && !t_->rec(id).e.dropped) out[i] = t_->rec(id).e;
  }
}

ManifestTotals Manifest::totals() {
  std::lock_guard lk(manMu);
  return t_->totals;
}

void Manifest::checkStillThere() {
  std::lock_guard save(saveMu);
  dropVanished();
}

void Manifest::dropVanished() {
  std::string path;
  {
    std::lock_guard lk(manMu);
    path = manifestPath_;
  }
  if (!fileExpected_ || platform::statPath(path).exists) return;
  fileExpected_ = false;
  std::vector<std::pair<std::string, Entry>> rows;
  std::string saveDir;
  {
    std::lock_guard lk(manMu);
    if (path != manifestPath_) return;
    saveDir = save_.paths()->saveDir;
    for (uint32_t id = 0; id < t_->count; ++id)
      if (!t_->rec(id).e.dropped) rows.emplace_back(t_->path(id), t_->rec(id).e);
  }
  std::vector<size_t> gone;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto fi = platform::statPath(diskPath(saveDir, rows[i].first));
    if (!fi.exists || fi.isDir || fi.size != rows[i].second.size) gone.push_back(i);
  }
  std::lock_guard jf(jfileMu_);
  jfile_.close();  // it went with the folder: the next record begins a new one
  std::lock_guard lk(manMu);
  if (path != manifestPath_) return;
  manifestBytes_ = 0;
  journalBytes_ = 0;
  for (size_t i : gone) dropLocked(rows[i].first, rows[i].second);
  if (!gone.empty()) log_.logf("备份清单文件已不在，{} 个文件已不在磁盘上", gone.size());
}

std::string Manifest::encode(const std::unordered_map<std::string, Entry>& table) {
  std::vector<std::pair<const std::string*, Entry>> rows;
  rows.reserve(table.size());
  for (const auto& kv : table) rows.emplace_back(&kv.first, kv.second);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return encodeRows(rows);
}

namespace {
void encodeEntry(std::string& out, bool& first, std::string_view key, const Entry& e) {
  if (e.dropped) return;
  out += first ? "\n " : ",\n ";
  first = false;
  out += core::quoteString(key);
  out += ": {\n  \"size\": ";
  out += std::to_string(e.size);
  out += ",\n  \"mtimeMs\": ";
  out += std::to_string(e.mtimeMs);
  if (e.item != 0) {
    // Older copies of the service read past members they do not know.
    out += ",\n  \"item\": \"";
    out += formatItemKey(e.item);
    out += '"';
  }
  if (known(e.md5)) {
    out += ",\n  \"md5\": \"";
    out += formatDigest(e.md5);
    out += '"';
    if (e.md5Later) out += ",\n  \"md5Later\": true";
  }
  if (e.suspect != Suspect::none)
    out += e.suspect == Suspect::damaged ? ",\n  \"suspect\": \"damaged\"" : ",\n  \"suspect\": \"changed\"";
  out += "\n }";
}
}  // namespace

std::string Manifest::encodeRows(const std::vector<std::pair<const std::string*, Entry>>& rows) {
  std::string out;
  out.reserve(rows.size() * 96);
  out += "{";
  bool first = true;
  for (const auto& [key, e] : rows) encodeEntry(out, first, *key, e);
  out += first ? "}" : "\n}";
  return out;
}

void Manifest::saveOnce() {
  std::lock_guard save(saveMu);
  // A save into an emptied or deleted save directory must not bring back what went with it.
  dropVanished();
  std::string path, jpath;
  std::vector<uint32_t> fresh, order;
  uint64_t seq;
  uint32_t counted;
  bool rotated = false;
  {
    std::lock_guard jf(jfileMu_);
    std::lock_guard lk(manMu);
    if (!dirty_ && !foldDue_ && journalBytes_ == 0 && jbuf_.empty()) return;
    path = manifestPath_;
    jpath = journalPathOf(path);
    // Everything up to here goes into the fold: what is not yet in the journal is left out of it,
    // and the journal so far is set aside until the fold is durable. Later changes go to a new one.
    jfile_.close();
    if (journalUsable_ && platform::statPath(jpath).exists) {
      if (auto ec = platform::renameReplace(jpath, jpath + ".old")) {
        if (!saveFailing_) log_.logf("备份清单保存失败：{}", platform::errorText(ec));
        saveFailing_ = true;
        foldDue_ = true;  // it stays the journal; the next round tries again
        return;
      }
      rotated = true;
      journalBytes_ = 0;
    }
    seq = appended_;
    jbuf_.clear();
    pending_.clear();
    dirty_ = false;
    foldDue_ = false;
    counted = t_->count;
    fresh = t_->fresh;
    order = t_->order;
  }
  // The paths added since the last fold, in order, merged into the saved order. Paths never
  // change once stored, so this needs no lock.
  std::sort(fresh.begin(), fresh.end(), [&](uint32_t a, uint32_t b) { return t_->path(a) < t_->path(b); });
  std::vector<uint32_t> merged;
  merged.reserve(order.size() + fresh.size());
  std::merge(order.begin(), order.end(), fresh.begin(), fresh.end(), std::back_inserter(merged),
             [&](uint32_t a, uint32_t b) { return t_->path(a) < t_->path(b); });
  order.clear();
  order.shrink_to_fit();
  {
    std::lock_guard lk(manMu);
    t_->order.swap(merged);
    // What came since stays fresh (record numbers only grow).
    std::erase_if(t_->fresh, [&](uint32_t id) { return id < counted; });
    if (t_->fresh.empty()) t_->freshSorted = true;
  }
  merged.clear();
  merged.shrink_to_fit();
  // Written a slice at a time, each slice's values read under the lock.
  saves_.fetch_add(1);
  std::error_code ec;
  int64_t written = 0;
  {
    const std::string tmp = path + ".tmp";
    auto f = platform::File::createFresh(tmp, ec);
    std::string buf;
    bool first = true;
    buf += "{";
    for (size_t i = 0; !ec;) {
      {
        std::lock_guard lk(manMu);
        const size_t end = std::min(i + kFoldSlice, t_->order.size());
        for (; i < end; ++i) encodeEntry(buf, first, t_->path(t_->order[i]), t_->rec(t_->order[i]).e);
        if (i == t_->order.size()) buf += first ? "}" : "\n}";
      }
      ec = f.pwriteAll(buf.data(), buf.size(), written);
      written += static_cast<int64_t>(buf.size());
      buf.clear();
      stallAt("fold");
      if (i == t_->order.size()) break;
    }
    if (!ec) ec = f.sync();
    f.close();
    if (!ec) ec = platform::renameReplace(tmp, path);
    if (!ec) ec = platform::syncDir(parentOf(path));
  }
  if (ec) {
    if (!saveFailing_) log_.logf("备份清单保存失败：{}", platform::errorText(ec));
    saveFailing_ = true;
    std::lock_guard jf(jfileMu_);
    if (rotated) {
      // The journal set aside goes back in front of what came since.
      auto older = platform::readFile(jpath + ".old");
      auto newer = platform::readFile(jpath);
      std::string records;
      for (const auto* text : {&older, &newer}) {
        if (!*text) continue;
        const int64_t end = replayJournal(**text, [](auto&&...) {});
        if (end > static_cast<int64_t>(kJournalHeader))
          records.append(**text, kJournalHeader, static_cast<size_t>(end) - kJournalHeader);
      }
      if (!writeJournalFile(jpath, records)) (void)platform::removeFile(jpath + ".old");
      jfile_.close();
      std::lock_guard lk(manMu);
      journalBytes_ = static_cast<int64_t>(records.size());
    }
    // Not saved: keep it pending so the next round writes it again.
    std::lock_guard lk(manMu);
    if (path == manifestPath_) {
      if (!dirty_) dirtySince_ = time_.now();
      foldDue_ = true;
    }
    return;
  }
  stallAt("rename");
  if (rotated) (void)platform::removeFile(jpath + ".old");
  if (saveFailing_) log_.line("备份清单已重新保存");
  saveFailing_ = false;
  {
    std::lock_guard lk(manMu);
    if (path == manifestPath_) {
      fileExpected_ = true;
      manifestBytes_ = written;
    }
  }
  std::lock_guard jl(jMu_);
  durable_ = std::max(durable_, seq);
  jcv_.notify_all();
}

void Manifest::flush() { saveOnce(); }

void Manifest::writerLoop(std::stop_token st) {
  std::unique_lock lk(manMu);
  while (!st.stop_requested()) {
    if (!cv_.wait(lk, st, [&] { return dirty_ || foldDue_; })) break;
    // Coalesce: give further changes up to the save delay to join this save.
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(saveDelayMs_);
    cv_.wait_until(lk, st, due, [] { return false; });
    if (st.stop_requested()) break;
    // About 64 bytes a record for the changes still to come.
    const int64_t coming = journalBytes_ + static_cast<int64_t>(pending_.size()) * 64;
    const bool fold = foldDue_ || !journalUsable_ || coming * kFoldDivisor > manifestBytes_;
    if (fold) {
      lk.unlock();
      saveOnce();
      lk.lock();
      continue;
    }
    // Changes other than finished uploads (files taken in, a verify pass's findings) go to the
    // journal together.
    uint64_t seq = 0;
    std::vector<uint32_t> ids;
    ids.swap(pending_);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id : ids) seq = journalLocked(id);
    dirty_ = false;
    lk.unlock();
    if (seq) waitDurable(seq);
    saves_.fetch_add(1);
    lk.lock();
  }
}

void Manifest::startWriter() {
  writer_ = std::jthread([this](std::stop_token st) { writerLoop(st); });
}

void Manifest::stopWriter() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

}  // namespace backup
