/*
 * Turns JSON values into escaped text and outside text into JSON values. Documents are dumped by
 * the library and then passed through one escaping step, which JsonWriter shares by way of
 * quoteString, so both routes write strings alike. Parsing feeds the library's events through a
 * depth counter into its tree builder, and a fault comes back as a discarded value, not an
 * exception. The read helpers then look members up by name and copy them into fields whose
 * defaults stand when a member is absent.
 */
#include "core/json.hpp"

#include "core/text.hpp"

namespace core {
namespace {

// The result points into obj, so it lasts only while obj lives unchanged. If several names match
// apart from case, the first in iteration order wins: asked for "name", a json table holding
// "Name" and "NAME" gives "NAME".
template <class J>
const J* memberImpl(const J& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (iequals(i.key(), name)) return &i.value();
  return nullptr;
}

// <, > and & only ever stand inside strings in encoder output, so escaping them afterwards is
// exact; the same holds for the two line separators that JavaScript treats as line breaks.
std::string htmlSafe(std::string s) {
  // One byte becomes six, hence five extra each. The line separators are not counted; out simply
  // grows if they need more room.
  size_t extra = 0;
  for (char c : s)
    if (c == '<' || c == '>' || c == '&') extra += 5;
  // These two bytes also begin other characters, such as dashes, so finding them only sends the
  // text to the loop, where the third byte decides.
  if (extra == 0 && s.find("\xE2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw. An indent
// of -1 gives compact text.
template <class J>
std::string dumpSafe(const J& v, int indent) {
  return htmlSafe(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

ordered_json Table::document() const {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : members_) j[k] = v;
  return j;
}

const json* member(const json& obj, std::string_view name) { return memberImpl(obj, name); }
const ordered_json* member(const ordered_json& obj, std::string_view name) { return memberImpl(obj, name); }

std::string encodeReply(const json& v) { return dumpSafe(v, -1) + "\n"; }
std::string encodeReply(const ordered_json& v) { return dumpSafe(v, -1) + "\n"; }
std::string encodeIndented(const json& v) { return dumpSafe(v, 1); }
std::string encodeIndented(const ordered_json& v) { return dumpSafe(v, 1); }
std::string quoteString(std::string_view s) { return dumpSafe(json(std::string(s)), -1); }

bool asInt64(const json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // A larger value would wrap to a negative one in the conversion: 9223372036854775808 is
    // refused.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

namespace {

// Builds the document like the library's own SAX handler, refusing any nesting deeper than
// kMaxDepth and keeping only a short reason of a fault.
class LimitedDom {
 public:
  // The false turns off the builder's exceptions. The tree is written straight into root, which
  // must outlive this object.
  explicit LimitedDom(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // The depth test comes first, so a container that is too deep is not added to the tree.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The library's message can quote the input, so only the position is kept. Returning false ends
  // the parse.
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    reason_ = "syntax error at byte " + std::to_string(byte);
    return false;
  }

  const std::string& reason() const { return reason_; }

 private:
  bool deeper() {
    // Objects and arrays count together: the 64th open level passes, the 65th is refused.
    if (++depth_ <= kMaxDepth) return true;
    reason_ = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::string reason_;
};

// With strict off, "1 2" yields 1; with it on, the text is refused. Callers must test for a
// discarded value, which is distinct from the null that a valid "null" yields.
json parseLimited(std::string_view text, bool strict, std::string& err) {
  json j;
  LimitedDom sax(j);
  if (!json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, strict)) {
    err = sax.reason().empty() ? "malformed" : sax.reason();
    return json(json::value_t::discarded);
  }
  return j;
}

}  // namespace

json parseFirst(std::string_view text, std::string& err) { return parseLimited(text, false, err); }

// Runs before each key, value or opening bracket. Writing {"a":1,"b":2}, key a clears the level's
// first mark, value 1 uses up afterKey_, and key b finds the mark cleared and adds the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (firsts_.empty()) return;
  if (firsts_.back())
    firsts_.back() = 0;
  else
    out_ += ',';
}

JsonWriter& JsonWriter::open(char c) {
  // Must precede the push, because the comma belongs to the enclosing level.
  separate();
  out_ += c;
  firsts_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  out_ += c;
  // Needs a matching open: popping an empty firsts_ is undefined.
  firsts_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  out_ += quoteString(k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  out_ += quoteString(s);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

json parseWhole(std::string_view text) {
  std::string err;
  return parseLimited(text, true, err);
}

// A value that is not an object has no members, so obj of another type also returns true with out
// unchanged.
bool readString(const json& obj, std::string_view name, std::string& out) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool readInt(const json& obj, std::string_view name, int64_t& out) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  // A fraction such as 1.5, or even 1.0, is a float to the library and gives false.
  return asInt64(*m, out);
}

bool readBool(const json& obj, std::string_view name, bool& out) {
  const json* m = member(obj, name);
  if (!m || m->is_null()) return true;
  if (!m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

}  // namespace core
