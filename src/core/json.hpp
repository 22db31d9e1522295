// JSON conventions of the service: tables with sorted keys (json), records in field order
// (ordered_json), HTML-safe escaping, member lookup by name (exact, else ignoring case).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace core {

using json = nlohmann::json;                  // a table: keys in ascending byte order
using ordered_json = nlohmann::ordered_json;  // a record: members in field order

// A reply table whose values may be records: its keys come out in ascending byte order whatever
// order they are set in, while each value keeps its own (a record inside stays in field order).
class Table {
 public:
  ordered_json& operator[](const std::string& key) { return members_[key]; }
  // The document, keys ascending.
  ordered_json document() const;
  operator ordered_json() const { return document(); }

 private:
  std::map<std::string, ordered_json> members_;  // std::string orders bytes as unsigned
};

// The member called name: an exact match first, else one that matches ignoring ASCII case.
const json* member(const json& obj, std::string_view name);
const ordered_json* member(const ordered_json& obj, std::string_view name);

// Compact text with HTML-safe escaping (<, >, & as \u003c, \u003e, \u0026) and a final line feed.
std::string encodeReply(const json& v);
std::string encodeReply(const ordered_json& v);
inline std::string encodeReply(const Table& t) { return encodeReply(t.document()); }
// Indented by one space per level, same escaping, no final line feed.
std::string encodeIndented(const json& v);
std::string encodeIndented(const ordered_json& v);
// One JSON string literal (quotes included) with the same escaping.
std::string quoteString(std::string_view s);

// Base of a parser handler that takes only the plain shape of a body straight into a record:
// every event it does not take refuses, so the caller can start over with the general decoder.
// Unsigned numbers reach the derived number_integer when they fit a signed 64-bit one.
template <class Derived>
struct PlainShape {
  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_unsigned(json::number_unsigned_t v) {
    return v <= static_cast<json::number_unsigned_t>(INT64_MAX) &&
           static_cast<Derived*>(this)->number_integer(static_cast<json::number_integer_t>(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool binary(json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Writes JSON text piece by piece, with the same escaping, for replies too large to be built as a
// document first (a document of 100,000 records costs several times its text). The caller
// writes members in the order the reply promises (tables: ascending keys; records: field order).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(bool v);
  // Ends the text as a reply does (one line feed).
  void finish() { out_ += '\n'; }

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void separate();
  std::string& out_;
  std::string firsts_;  // per open level: 1 while nothing has been written in it
  bool afterKey_ = false;
};

// Integer helpers for decoded input: true and the value when v is an integer that fits.
bool asInt64(const json& v, int64_t& out);

// Input from outside is decoded with a nesting limit, so that no recursive walk over a hostile
// value (encoding, copying, comparing) can run out of stack. Real documents nest a few levels.
inline constexpr std::size_t kMaxDepth = 64;

// The first JSON value of text; whatever follows it is ignored. On a fault (malformed, or nested
// deeper than kMaxDepth) returns a discarded value and sets err to a short reason that never
// quotes the input.
json parseFirst(std::string_view text, std::string& err);
// text as exactly one JSON value (white space may follow); discarded on any fault.
json parseWhole(std::string_view text);
// Decoding a member into a record field: a missing or null member leaves out as it is; false
// when the member has another type.
bool readString(const json& obj, std::string_view name, std::string& out);
bool readInt(const json& obj, std::string_view name, int64_t& out);
bool readBool(const json& obj, std::string_view name, bool& out);

}  // namespace core
