#include "transfer/check_reply.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "core/text.hpp"

namespace transfer {
namespace {

using json = core::json;

// Room for a peer whose writer spaces its text a little differently.
constexpr size_t kSlack = 64u << 10;

// One member name as core::member picks it from an object: the last value under the exact name,
// else the last value under the smallest key (in byte order) that matches ignoring case.
class Pick {
 public:
  explicit Pick(std::string_view name) : name_(name) {}
  void reset() {
    exact_ = false;
    key_.clear();
    any_ = false;
  }
  // Whether the value after key k is now the one that counts (the one before it no longer does).
  bool takes(const std::string& k) {
    if (k == name_) {
      exact_ = any_ = true;
      return true;
    }
    if (exact_ || !core::iequals(k, name_) || (any_ && k > key_)) return false;
    key_ = k;
    any_ = true;
    return true;
  }

 private:
  std::string_view name_;
  bool exact_ = false, any_ = false;
  std::string key_;
};

// A decoded number or text of an entry; bad when the value had another type.
struct Field {
  int64_t number = 0;
  std::string text;
  bool bad = false;
};

// Walks the answer once and keeps only what it says of the items asked about.
class ReplyReader {
 public:
  ReplyReader(const std::vector<backup::CheckItem>& items, const std::vector<uint32_t>& order,
              HeldByPeer& held)
      : items_(items), order_(order), held_(held) {}

  bool null() { return scalar(Kind::null); }
  bool boolean(bool v) { return scalar(v ? Kind::yes : Kind::other); }
  bool number_integer(json::number_integer_t v) {
    number_ = v;
    return scalar(Kind::number);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX)) return scalar(Kind::other);
    number_ = static_cast<int64_t>(v);
    return scalar(Kind::number);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::other); }
  bool string(json::string_t& v) {
    text_ = &v;
    return scalar(Kind::text);
  }
  bool binary(json::binary_t&) { return scalar(Kind::other); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    next_ = Slot::skip;
    if (stack_.back() == Ctx::top) {
      if (needPick_.takes(k)) next_ = Slot::need;
      if (resumePick_.takes(k)) next_ = Slot::resume;
      if (srcPick_.takes(k)) next_ = Slot::src;
      if (manyPick_.takes(k)) next_ = Slot::many;
    } else if (stack_.back() == Ctx::many) {
      for (int f = 0; f < kCaps; ++f)
        if (capPicks_[f].takes(k)) {
          caps_[f] = Field{};
          next_ = static_cast<Slot>(static_cast<int>(Slot::maxBytes) + f);
        }
    } else if (stack_.back() == Ctx::entry) {
      for (int f = 0; f < kFields; ++f)
        if (fieldPicks_[f].takes(k)) {
          fields_[f] = Field{};
          next_ = static_cast<Slot>(static_cast<int>(Slot::path) + f);
        }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Whether the answer, read to its end, tells what the peer holds.
  bool tells() const { return done_ && resumeOk_ && srcOk_ && needSeen_ && needOk_; }
  // The batch caps the answer offers, if any (looked at only when it tells).
  std::optional<BatchCaps> batch() const { return batch_; }

 private:
  enum class Kind { null, yes, number, text, other };
  enum class Ctx { top, need, entry, many, skip };
  // What the next value is: the whole answer, a member that counts, an entry of "need", one of
  // an entry's fields (in the order of fieldPicks_), or something passed over.
  enum class Slot {
    root,
    need,
    resume,
    src,
    many,
    entry,
    path,
    size,
    mtime,
    received,
    maxBytes,
    maxFiles,
    skip
  };
  static constexpr int kFields = 4;
  static constexpr int kCaps = 2;

  bool scalar(Kind kind) {
    switch (next_) {
      case Slot::root:
        return false;  // the answer is an object
      case Slot::need:
        needSeen_ = true;
        needOk_ = false;
        break;
      case Slot::resume:
        resumeOk_ = kind == Kind::yes;
        break;
      case Slot::src:
        srcOk_ = kind == Kind::text && *text_ == "pc";
        break;
      case Slot::many:
        batch_.reset();
        break;
      case Slot::maxBytes:
      case Slot::maxFiles: {
        Field& f = caps_[static_cast<int>(next_) - static_cast<int>(Slot::maxBytes)];
        if (kind == Kind::number) f.number = number_;
        f.bad = kind != Kind::number && kind != Kind::null;
        break;
      }
      case Slot::entry:
        needOk_ = false;
        break;
      case Slot::path:
        if (kind == Kind::text) fields_[0].text = std::move(*text_);
        fields_[0].bad = kind != Kind::text && kind != Kind::null;
        break;
      case Slot::size:
      case Slot::mtime:
      case Slot::received: {
        Field& f = fields_[static_cast<int>(next_) - static_cast<int>(Slot::path)];
        if (kind == Kind::number) f.number = number_;
        f.bad = kind != Kind::number && kind != Kind::null;
        break;
      }
      case Slot::skip:
        break;
    }
    afterValue();
    return true;
  }

  bool open(bool object) {
    if (stack_.size() >= core::kMaxDepth) return false;
    Ctx ctx = Ctx::skip;
    switch (next_) {
      case Slot::root:
        if (!object) return false;
        ctx = Ctx::top;
        break;
      case Slot::need:
        needSeen_ = true;
        needOk_ = !object;
        if (!object) {
          std::fill(held_.begin(), held_.end(), std::nullopt);  // an earlier "need" no longer counts
          ctx = Ctx::need;
        }
        break;
      case Slot::resume:
        resumeOk_ = false;
        break;
      case Slot::src:
        srcOk_ = false;
        break;
      case Slot::many:
        batch_.reset();
        if (object) {
          for (auto& p : capPicks_) p.reset();
          for (auto& f : caps_) f = Field{};
          ctx = Ctx::many;
        }
        break;
      case Slot::maxBytes:
      case Slot::maxFiles:
        caps_[static_cast<int>(next_) - static_cast<int>(Slot::maxBytes)].bad = true;
        break;
      case Slot::entry:
        if (object) {
          for (auto& p : fieldPicks_) p.reset();
          for (auto& f : fields_) f = Field{};
          ctx = Ctx::entry;
        } else {
          needOk_ = false;
        }
        break;
      case Slot::path:
      case Slot::size:
      case Slot::mtime:
      case Slot::received:
        fields_[static_cast<int>(next_) - static_cast<int>(Slot::path)].bad = true;
        break;
      case Slot::skip:
        break;
    }
    stack_.push_back(ctx);
    next_ = ctx == Ctx::need ? Slot::entry : Slot::skip;
    return true;
  }

  bool close() {
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::entry) noteEntry();
    if (ctx == Ctx::many) noteBatch();
    if (ctx == Ctx::top) done_ = true;
    afterValue();
    return true;
  }

  // The next value in the container the last one stood in: in "need" another entry, elsewhere
  // whatever a key says (or nothing that counts).
  void afterValue() { next_ = !stack_.empty() && stack_.back() == Ctx::need ? Slot::entry : Slot::skip; }

  void noteBatch() {
    batch_.reset();
    for (const Field& f : caps_)
      if (f.bad || f.number < 1) return;
    batch_ = BatchCaps{caps_[0].number, caps_[1].number};
  }

  void noteEntry() {
    for (const Field& f : fields_)
      if (f.bad) needOk_ = false;
    const auto key = std::tie(fields_[0].text, fields_[1].number, fields_[2].number);
    auto [lo, hi] = std::equal_range(order_.begin(), order_.end(), key, Less{items_});
    for (auto it = lo; it != hi; ++it) held_[*it] = fields_[3].number;
  }

  // Item indexes ordered by (path, size, mtime), compared with an entry's key either way round.
  struct Less {
    const std::vector<backup::CheckItem>& items;
    using Key = std::tuple<const std::string&, const int64_t&, const int64_t&>;
    static Key of(const backup::CheckItem& i) { return std::tie(i.path, i.size, i.mtimeMs); }
    bool operator()(uint32_t a, const Key& k) const { return of(items[a]) < k; }
    bool operator()(const Key& k, uint32_t a) const { return k < of(items[a]); }
  };

  const std::vector<backup::CheckItem>& items_;
  const std::vector<uint32_t>& order_;
  HeldByPeer& held_;
  std::vector<Ctx> stack_;
  Slot next_ = Slot::root;
  int64_t number_ = 0;
  json::string_t* text_ = nullptr;
  Pick needPick_{"need"}, resumePick_{"resume"}, srcPick_{"src"};
  Pick fieldPicks_[kFields] = {Pick{"path"}, Pick{"size"}, Pick{"mtimeMs"}, Pick{"received"}};
  Field fields_[kFields];
  Pick manyPick_{"uploadMany"};
  Pick capPicks_[kCaps] = {Pick{"maxBytes"}, Pick{"maxFiles"}};
  Field caps_[kCaps];
  std::optional<BatchCaps> batch_;
  bool done_ = false, resumeOk_ = false, srcOk_ = false, needSeen_ = false, needOk_ = false;
};

}  // namespace

size_t checkReplyLimit(const std::vector<backup::CheckItem>& items) {
  constexpr size_t kFrame =
      sizeof R"({"need":[],"resume":true,"src":"pc","uploadMany":{"maxBytes":,"maxFiles":}})"
             "\n" -
      1 + 2 * (sizeof "-9223372036854775808" - 1);
  constexpr size_t kEntry =
      sizeof R"({"path":,"size":,"mtimeMs":,"received":},)" - 1 + sizeof "-9223372036854775808" - 1;
  size_t n = kFrame + kSlack;
  for (const auto& it : items)
    n += kEntry + core::quoteString(it.path).size() + std::to_string(it.size).size() +
         std::to_string(it.mtimeMs).size();
  return n;
}

std::optional<HeldByPeer> decodeCheckReply(std::string_view body, const std::vector<backup::CheckItem>& items,
                                           std::optional<BatchCaps>* batch) {
  if (batch) batch->reset();
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(items[a].path, items[a].size, items[a].mtimeMs) <
           std::tie(items[b].path, items[b].size, items[b].mtimeMs);
  });
  HeldByPeer held(items.size());
  ReplyReader reader(items, order, held);
  if (!json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, true) || !reader.tells())
    return std::nullopt;
  if (batch) *batch = reader.batch();
  return held;
}

}  // namespace transfer
