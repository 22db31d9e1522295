/*
 * Turns the JSON of an announcement into a PCRequestBody, first by a state machine fed with parser
 * events, then, if that gives up, by reading the same text again as a document. The first pass
 * writes into the result as it goes, so whatever it leaves behind is cleared before the second.
 * After a fault the caller of decodePCRequest gets an empty body.
 */
#include "transfer/pc_request.hpp"

#include "core/json.hpp"

namespace transfer {
namespace detail {
namespace {

// Builds the request as the parser walks the body, with no document in between: an
// announcement of a whole folder is 100,000 files, and a document of them costs several times
// the body. Any event outside the plain shape gives up, and the caller starts over.
class PlainRequest : public core::PlainShape<PlainRequest> {
 public:
  using json = core::json;
  explicit PlainRequest(PCRequestBody& out) : out_(out) {}

  bool number_integer(json::number_integer_t v) { return integer(v); }

  // at_ tells which field the text belongs to. A string in any other place, such as a quoted size,
  // ends the plain pass.
  bool string(json::string_t& v) {
    switch (at_) {
      case At::from:
        out_.from = std::move(v);
        break;
      case At::note:
        out_.note = std::move(v);
        break;
      case At::filePath:
        out_.files.back().path = std::move(v);
        at_ = At::file;
        return true;
      default:
        return false;
    }
    at_ = At::top;
    return true;
  }

  bool start_object(std::size_t) {
    if (at_ == At::start) {
      at_ = At::top;
      return true;
    }
    if (at_ == At::list) {
      // Tested before the entry is added: the 100,000th file is taken, and the next one stops the
      // parse.
      if (out_.files.size() >= kMaxAnnouncedFiles) {
        tooMany_ = true;
        return false;
      }
      out_.files.emplace_back();
      // Each file may name its members afresh, so the marks of the previous one are dropped.
      seen_ = 0;
      at_ = At::file;
      return true;
    }
    return false;
  }

  bool key(json::string_t& k) {
    if (at_ == At::top) {
      if (k == "from") return take(kFrom, At::from);
      if (k == "note") return take(kNote, At::note);
      if (k == "files") return take(kFiles, At::files);
      return false;
    }
    if (at_ == At::file) {
      if (k == "path") return take(kPath, At::filePath);
      if (k == "size") return take(kSize, At::fileSize);
      if (k == "mtimeMs") return take(kMtime, At::fileMtime);
    }
    return false;
  }

  bool end_object() {
    if (at_ == At::file) {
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
    if (at_ != At::files) return false;
    at_ = At::list;
    return true;
  }

  bool end_array() {
    if (at_ != At::list) return false;
    at_ = At::top;
    return true;
  }

  bool done() const { return at_ == At::end; }
  bool tooMany() const { return tooMany_; }

 private:
  // What the parser is inside of, or which value it must report next. For {"files":[{"size":5}]}
  // the states run start, top, files, list, file, fileSize, file, list, top, end.
  enum class At { start, top, from, note, files, list, file, filePath, fileSize, fileMtime, end };
  // The two groups reuse the same bits, which works because topSeen_ and seen_ are separate words.
  enum : unsigned { kFrom = 1, kNote = 2, kFiles = 4, kPath = 1, kSize = 2, kMtime = 4 };

  // Refuses a member named twice in one object: a second "size" finds bit 2 set. The word is
  // chosen by at_, so at_ may change only afterwards.
  bool take(unsigned bit, At next) {
    unsigned& seen = at_ == At::top ? topSeen_ : seen_;
    if (seen & bit) return false;
    seen |= bit;
    at_ = next;
    return true;
  }

  bool integer(int64_t v) {
    if (at_ == At::fileSize) {
      out_.files.back().size = v;
    } else if (at_ == At::fileMtime) {
      out_.files.back().mtimeMs = v;
    } else {
      return false;
    }
    at_ = At::file;
    return true;
  }

  PCRequestBody& out_;
  At at_ = At::start;
  unsigned topSeen_ = 0;
  unsigned seen_ = 0;
  bool tooMany_ = false;
};

}  // namespace

std::optional<PCRequestFault> decodePCRequestPlain(std::string_view body, PCRequestBody& out) {
  PlainRequest sax(out);
  const bool ok =
      core::json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json, false) && sax.done();
  if (ok) return PCRequestFault::none;
  out = PCRequestBody{};
  // Final without reading the rest, so a body that is also broken further on still counts as too
  // many files.
  if (sax.tooMany()) return PCRequestFault::tooManyFiles;
  return std::nullopt;
}

PCRequestFault decodePCRequestGeneral(std::string_view body, PCRequestBody& out) {
  std::string err;
  core::json j = core::parseFirst(body, err);
  if (j.is_discarded()) return PCRequestFault::malformed;
  if (j.is_null()) return PCRequestFault::none;
  if (!j.is_object()) return PCRequestFault::malformed;
  if (!core::readString(j, "from", out.from) || !core::readString(j, "note", out.note))
    return PCRequestFault::malformed;
  const auto* fl = core::member(j, "files");
  if (!fl || fl->is_null()) return PCRequestFault::none;
  if (!fl->is_array()) return PCRequestFault::malformed;
  if (fl->size() > kMaxAnnouncedFiles) return PCRequestFault::tooManyFiles;
  out.files.reserve(fl->size());
  for (const auto& f : *fl) {
    PCFile pf;
    // A null entry still becomes a file with default fields, so the list keeps its length: [null,
    // {"path":"a"}] gives two files.
    if (!f.is_null()) {
      if (!f.is_object() || !core::readString(f, "path", pf.path)) return PCRequestFault::malformed;
      if (!core::readInt(f, "size", pf.size) || !core::readInt(f, "mtimeMs", pf.mtimeMs))
        return PCRequestFault::malformed;
    }
    out.files.push_back(std::move(pf));
  }
  return PCRequestFault::none;
}

}  // namespace detail

PCRequestFault decodePCRequest(std::string_view body, PCRequestBody& out) {
  out = PCRequestBody{};
  // Tests whether there is a verdict, not whether it is a fault: none also returns here, and only
  // nullopt goes on to the general decoder.
  if (auto fault = detail::decodePCRequestPlain(body, out)) return *fault;
  PCRequestFault fault = detail::decodePCRequestGeneral(body, out);
  // The general decoder may have filled the names and some files before it met the fault.
  if (fault != PCRequestFault::none) out = PCRequestBody{};
  return fault;
}

}  // namespace transfer
