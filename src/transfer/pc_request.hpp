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

// The most of an announcement's body that is read. A body that may be longer is refused whole:
// nothing a sender writes needs more (see kLargestEntry).
inline constexpr size_t kMaxAnnouncementBody = 32u << 20;

// The longest entry of files a sender writes for a file that can be stored: its path within the
// stored-path limit of 500 bytes, each byte written as at most six ("&" as \u0026), and both
// numbers at their longest. kMaxAnnouncedFiles such entries are several times the read limit,
// and the sender's name and note are free text besides: the read limit is what bounds a valid
// announcement, not the file count.
inline constexpr size_t kLargestEntry =
    sizeof R"({"path":"","size":,"mtimeMs":},)" - 1 + 500 * 6 + 2 * sizeof "-9223372036854775808" - 2;
static_assert(kMaxAnnouncedFiles * kLargestEntry > kMaxAnnouncementBody);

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
