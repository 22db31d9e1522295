// The query of an upload chunk: read into its arguments or refused, and when taken, the stored
// path it leads to under every naming mode keeps the naming rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/naming.hpp"
#include "backup/protocol.hpp"
#include "fuzz_support.hpp"
#include "http/query.hpp"

namespace {

// Every value the query gave survives the service's own encoding, as its sender writes it.
void checkEscapeRoundTrip(const std::string& value) {
  std::string back;
  FUZZ_REQUIRE(http::unescape(http::queryEscape(value), back), "unescape refused what queryEscape wrote");
  FUZZ_REQUIRE(back == value, "queryEscape and unescape do not round-trip");
  FUZZ_REQUIRE(http::Query("v=" + http::queryEscape(value)).get("v") == value,
               "Query misreads an escaped value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const http::Query q(std::string_view(reinterpret_cast<const char*>(data), size));
  backup::UploadArgs args;
  if (backup::parseUpload(q, args)) return 0;

  FUZZ_REQUIRE(backup::safeRelPath(args.path), "parseUpload took a path safeRelPath refuses");
  FUZZ_REQUIRE(
      args.total >= 0 && args.offset >= 0 && (args.total > 0 ? args.offset < args.total : args.offset == 0),
      "parseUpload took an offset outside the file");
  fuzz::checkSafePath(args.path);
  fuzz::checkDeviceName(args.dev);
  checkEscapeRoundTrip(args.path);
  checkEscapeRoundTrip(args.dev);

  const std::string identity = backup::itemIdentity(args.dev, args.path, args.total, args.mtime);
  if (args.fromPC) {
    fuzz::checkStoredNaming(backup::finalRelPC(args.path, args.dev), identity);
  } else {
    for (const char* naming : {"phone", "time", "original"})
      fuzz::checkStoredNaming(backup::finalRel(args.path, args.dev, args.mtime, naming), identity);
  }
  return 0;
}
