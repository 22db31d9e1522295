// The body of /api/pc/request as a peer sends it: who sends, a note, and the files announced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfer {

struct PCFile {
  std::string path;
  int64_t size = 0;
  int64_t mtimeMs = 0;
};

struct PCRequestBody {
  std::string from;
  std::string note;
  std::vector<PCFile> files;
};

// Files one request may announce; more are refused whole.
inline constexpr size_t kMaxAnnouncedFiles = 100000;

enum class PCRequestFault { none, malformed, tooManyFiles };

// Decodes the first JSON value of body (what follows is ignored) by the service's rules for
// records: members by name, exact first, then ignoring case; unknown members ignored; a null
// or absent member leaves its field as it is.
PCRequestFault decodePCRequest(std::string_view body, PCRequestBody& out);

namespace detail {
// The two halves of decodePCRequest, apart for tests: the streaming one takes only the plain
// shape a sender writes (exact member names, each once) straight into out and returns nullopt
// for anything else, which the general one (a whole document first) then decides.
std::optional<PCRequestFault> decodePCRequestPlain(std::string_view body, PCRequestBody& out);
PCRequestFault decodePCRequestGeneral(std::string_view body, PCRequestBody& out);
}  // namespace detail

}  // namespace transfer
