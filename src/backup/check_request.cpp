/*
 * Turns the JSON body of a backup check into a device name, a list of items and option flags, and
 * writes such a body for senders. Decoding first tries a streaming pass, a small state machine
 * that fills the caller's items directly as the parser reports events. When that pass meets
 * anything unexpected it empties the outputs, and a second pass reads the whole body into a
 * document and either accepts it or throws the reason. The second pass appends to the outputs, so
 * it relies on that emptying.
 */
#include "backup/check_request.hpp"

#include <cstdint>
#include <stdexcept>

#include "core/json.hpp"

namespace backup {
namespace detail {
namespace {

// Builds the items as the parser walks the body, with no document in between: a check of a
// whole phone is 100,000 items, and a document of them costs more than the rest of the check.
// Any event outside the plain shape gives up (returns false), and the caller starts over.
class PlainCheck : public core::PlainShape<PlainCheck> {
 public:
  using json = core::json;
  PlainCheck(std::string& dev, std::vector<CheckItem>& items, CheckOptions& opts)
      : dev_(dev), items_(items), opts_(opts) {}

  bool number_integer(json::number_integer_t v) { return integer(v); }

  // A truth value carries no name, so at_, set by the key before it, tells which flag it belongs
  // to. Anywhere else, such as after "path", it ends the plain pass.
  bool boolean(bool v) {
    if (at_ == At::refused) {
      opts_.refused = v;
    } else if (at_ == At::resume) {
      opts_.resume = v;
    } else if (at_ == At::sameSize) {
      opts_.sameSize = v;
    } else if (at_ == At::uploadMany) {
      opts_.uploadMany = v;
    } else {
      return false;
    }
    at_ = At::top;
    return true;
  }

  bool string(json::string_t& v) {
    if (at_ == At::dev) {
      dev_ = std::move(v);
      at_ = At::top;
      return true;
    }
    if (at_ == At::src) {
      // Any other text, "phone" for example, is accepted and leaves the flag false.
      opts_.fromPC = v == "pc";
      at_ = At::top;
      return true;
    }
    // items_.back() exists here, because these two states are reached only from inside an item,
    // and start_object adds the item before entering it.
    if (at_ == At::itemPath || at_ == At::itemMd5) {
      (at_ == At::itemPath ? items_.back().path : items_.back().md5) = std::move(v);
      at_ = At::item;
      return true;
    }
    return false;
  }

  bool start_object(std::size_t) {
    if (at_ == At::start) {
      at_ = At::top;
      return true;
    }
    // Each item starts with a cleared seen_, or the second item's "path" would count as a repeat
    // of the first's.
    if (at_ == At::list) {
      items_.emplace_back();
      seen_ = 0;
      at_ = At::item;
      return true;
    }
    return false;
  }

  // An unknown name is refused rather than skipped, as there is no state in which its value could
  // be passed over.
  bool key(json::string_t& k) {
    if (at_ == At::top) {
      if (k == "dev") return take(kDev, At::dev);
      if (k == "items") return take(kItems, At::items);
      if (k == "resume") return take(kResume, At::resume);
      if (k == "refused") return take(kRefused, At::refused);
      if (k == "src") return take(kSrc, At::src);
      if (k == "sameSize") return take(kSameSize, At::sameSize);
      if (k == "uploadMany") return take(kUploadMany, At::uploadMany);
      return false;
    }
    if (at_ == At::item) {
      if (k == "path") return take(kPath, At::itemPath);
      if (k == "size") return take(kSize, At::itemSize);
      if (k == "mtimeMs") return take(kMtime, At::itemMtime);
      if (k == "md5") return take(kMd5, At::itemMd5);
    }
    return false;
  }

  bool end_object() {
    if (at_ == At::item) {
      at_ = At::list;
      return true;
    }
    if (at_ == At::top) {
      at_ = At::end;
      return true;
    }
    return false;
  }

  bool start_array(std::size_t) {
    if (at_ != At::items) return false;
    at_ = At::list;
    return true;
  }

  bool end_array() {
    if (at_ != At::list) return false;
    at_ = At::top;
    return true;
  }

  // True only once the outermost object has closed.
  bool done() const { return at_ == At::end; }

 private:
  enum class At {
    start,
    top,
    dev,
    items,
    resume,
    refused,
    sameSize,
    uploadMany,
    src,
    list,
    item,
    itemPath,
    itemSize,
    itemMtime,
    itemMd5,
    end
  };
  // The item bits reuse the values of the top-level ones (kPath and kDev are both 1). This works
  // because take() keeps the two levels in separate masks.
  enum : unsigned {
    kDev = 1,
    kItems = 2,
    kResume = 4,
    kSrc = 8,
    kRefused = 16,
    kSameSize = 32,
    kUploadMany = 64,
    kPath = 1,
    kSize = 2,
    kMtime = 4,
    kMd5 = 8
  };

  // Moves on to a member's value, unless the name came before (the general decoder settles
  // which of two values counts).
  bool take(unsigned bit, At next) {
    // The mask has to be chosen before at_ moves on, since at_ tells the level. Example: after
    // "path" and "size" an item's mask is 1 | 2 = 3, so a second "size" finds 3 & 2 set and is
    // refused.
    unsigned& seen = at_ == At::top ? topSeen_ : seen_;
    if (seen & bit) return false;
    seen |= bit;
    at_ = next;
    return true;
  }

  // Integers belong only to an item's size and time; afterwards the state returns to the item,
  // ready for its next name or its end.
  bool integer(int64_t v) {
    if (at_ == At::itemSize) {
      items_.back().size = v;
    } else if (at_ == At::itemMtime) {
      items_.back().mtimeMs = v;
    } else {
      return false;
    }
    at_ = At::item;
    return true;
  }

  std::string& dev_;
  std::vector<CheckItem>& items_;
  CheckOptions& opts_;
  // Where in the body the parser stands, which decides what event may come next. Reading a size
  // goes item, itemSize, item.
  At at_ = At::start;
  unsigned topSeen_ = 0;
  unsigned seen_ = 0;
};

}  // namespace

bool decodeCheckPlain(std::string_view body, std::string& dev, std::vector<CheckItem>& items,
                      CheckOptions& opts) {
  PlainCheck sax(dev, items, opts);
  // Not strict: like the general decoder, only the first value counts.
  const bool ok =
      core::json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, false) && sax.done();
  // The pass may have stored thousands of items before giving up, and the general decoder would
  // add its own after them.
  if (!ok) {
    dev.clear();
    items.clear();
    opts = {};
  }
  return ok;
}

// May throw after filling part of the outputs, so a caller should not use them once it has.
void decodeCheckGeneral(std::string_view body, std::string& dev, std::vector<CheckItem>& items,
                        CheckOptions& opts) {
  std::string err;
  core::json j = core::parseFirst(body, err);
  if (j.is_discarded()) throw std::runtime_error(err);
  // A body of plain null counts as an empty request and leaves the outputs as they were.
  if (j.is_null()) return;
  if (!j.is_object())
    throw std::runtime_error("cannot decode " + std::string(j.type_name()) + " into the check request");
  if (!core::readString(j, "dev", dev)) throw std::runtime_error("dev: cannot decode it into text");
  if (!core::readBool(j, "resume", opts.resume))
    throw std::runtime_error("resume: cannot decode it into a truth value");
  if (!core::readBool(j, "refused", opts.refused))
    throw std::runtime_error("refused: cannot decode it into a truth value");
  if (!core::readBool(j, "sameSize", opts.sameSize))
    throw std::runtime_error("sameSize: cannot decode it into a truth value");
  if (!core::readBool(j, "uploadMany", opts.uploadMany))
    throw std::runtime_error("uploadMany: cannot decode it into a truth value");
  std::string src;
  if (!core::readString(j, "src", src)) throw std::runtime_error("src: cannot decode it into text");
  opts.fromPC = src == "pc";
  // A missing or null list means no items, not an error.
  const auto* arr = core::member(j, "items");
  if (!arr || arr->is_null()) return;
  if (!arr->is_array())
    throw std::runtime_error("items: cannot decode " + std::string(arr->type_name()) + " into a list");
  items.reserve(arr->size());
  for (const auto& it : *arr) {
    CheckItem ci;
    // A null element still becomes an item, with empty texts and zeros, so positions in items
    // match those in the sender's array.
    if (!it.is_null()) {
      if (!it.is_object())
        throw std::runtime_error("items: cannot decode " + std::string(it.type_name()) + " into an item");
      if (!core::readString(it, "path", ci.path))
        throw std::runtime_error("path: cannot decode it into text");
      for (auto [name, field] : {std::pair{"size", &ci.size}, std::pair{"mtimeMs", &ci.mtimeMs}})
        if (!core::readInt(it, name, *field))
          throw std::runtime_error(std::string(name) + ": cannot decode " +
                                   core::member(it, name)->type_name() + " into an integer");
      if (!core::readString(it, "md5", ci.md5)) throw std::runtime_error("md5: cannot decode it into text");
    }
    items.push_back(std::move(ci));
  }
}

}  // namespace detail

// Malformed JSON takes both passes too: the plain one gives no reason, so the message comes from
// the general one.
void decodeCheck(std::string_view body, std::string& dev, std::vector<CheckItem>& items, CheckOptions& opts) {
  if (detail::decodeCheckPlain(body, dev, items, opts)) return;
  detail::decodeCheckGeneral(body, dev, items, opts);
}

std::string encodeCheck(std::string_view dev, const std::vector<CheckItem>& items, CheckOptions opts) {
  std::string out;
  // An estimate to avoid regrowing, not a limit: 100 items and a 10-byte dev reserve 6400 + 10 +
  // 32 = 6442 bytes, and longer paths simply make the text grow.
  out.reserve(items.size() * 64 + dev.size() + 32);
  core::JsonWriter jw(out);
  jw.beginObject().key("dev").value(dev).key("items").beginArray();
  for (const CheckItem& it : items)
    jw.beginObject()
        .key("path")
        .value(it.path)
        .key("size")
        .value(it.size)
        .key("mtimeMs")
        .value(it.mtimeMs)
        .endObject();
  jw.endArray();
  // Flags that are off are left out, which the decoders read as false.
  if (opts.resume) jw.key("resume").value(true);
  if (opts.fromPC) jw.key("src").value("pc");
  if (opts.sameSize) jw.key("sameSize").value(true);
  if (opts.uploadMany) jw.key("uploadMany").value(true);
  jw.endObject();
  return out;
}

}  // namespace backup
