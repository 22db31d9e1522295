// What a handler sees of one HTTP exchange: the request with a bounded body reader, and the
// response it fills in. No networking library types leak through here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/query.hpp"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// The body of the request being handled, read on demand from the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Declared length, when the request carries Content-Length.
  virtual std::optional<uint64_t> contentLength() const = 0;
  // Reads up to n bytes; 0 at the end of the body; -1 on an error (err set).
  virtual int64_t read(char* buf, size_t n, std::string& err) = 0;
  virtual bool done() const = 0;
};

struct Request {
  std::string method;
  std::string target;
  std::string path;
  Query query;
  std::vector<Header> headers;
  std::string remoteIP;
  bool remoteLoopback = false;
  int localPort = 0;
  BodySource* body = nullptr;
  // Whether the client has gone (closed the connection); long work for it stops then.
  std::function<bool()> gone;

  // Value of the first header of that name (ignoring case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  enum class BodyStatus { ok, tooLarge, error };
  // Reads the whole body into out, at most limit bytes. tooLarge when more follows (out then
  // holds the first limit bytes), error on a read failure (err set).
  BodyStatus readBody(std::string& out, size_t limit, std::string& err);
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<Header> headers;
  bool close = false;  // end the connection after this reply
};

using Handler = std::function<void(Request&, Response&)>;

void writeJSON(Response& w, const core::json& v);
void writeJSON(Response& w, const core::ordered_json& v);
inline void writeJSON(Response& w, const core::Table& t) { writeJSON(w, t.document()); }
void writeJSONErr(Response& w, int code, std::string_view msg);
// A reply of 200 whose JSON text was written already (by core::JsonWriter).
void writeJSONText(Response& w, std::string text);
void writeText(Response& w, int code, std::string_view text);

}  // namespace http
