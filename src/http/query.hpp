// URL query decoding ("+" is a space, percent escapes, the first of repeated keys wins) and
// encoding for the service's own clients.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http {

class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // First value of key; empty when absent.
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

// Decodes a query component; false when an escape is malformed.
bool unescape(std::string_view in, std::string& out);
// Encodes a query component: unreserved characters as they are, %XX for the rest, and a space
// as "+" (form), or "/" kept and a space as %20 (keepSlash: the form the sender has always
// written to its peers, readable by both rules of decoding).
enum class Escape { form, keepSlash };
std::string queryEscape(std::string_view in, Escape style = Escape::form);

}  // namespace http
