// The batch upload's body: decodeUploadMany either refuses it and keeps nothing, or gives files
// within the caps whose bytes are exactly the body after the header line, in order; what it
// gives, written again by the sender's encoder, reads back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/upload_many.hpp"
#include "fuzz_support.hpp"

namespace {

// Compares data by its bytes, not by where they lie, since the two lists compared below point into
// different buffers.
bool sameFiles(const std::vector<backup::ManyFile>& a, const std::vector<backup::ManyFile>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].size != b[i].size || a[i].mtimeMs != b[i].mtimeMs ||
        a[i].md5 != b[i].md5 || a[i].data != b[i].data)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<backup::ManyFile> files;
  if (auto bad = backup::decodeUploadMany(body, files)) {
    FUZZ_REQUIRE(files.empty(), "a refused batch left files behind");
    FUZZ_REQUIRE(bad->status == 400 || bad->status == 413, "a batch refused with another status");
    return 0;
  }
  // The newline's index is also the header's length without it, so a header of exactly
  // kManyMaxHeader bytes still passes.
  const size_t nl = body.find('\n');
  FUZZ_REQUIRE(nl != std::string_view::npos && nl <= backup::kManyMaxHeader,
               "a header past its cap was taken");
  FUZZ_REQUIRE(files.size() <= static_cast<size_t>(backup::kManyMaxFiles), "more files than the cap");
  int64_t total = 0;
  std::set<std::string> paths;
  // Marks where the next file's bytes must begin. With the newline at index 20 and sizes 3 and 5,
  // the files start at 21 and 24, and the body must end at 29.
  const char* next = body.data() + nl + 1;
  for (const auto& f : files) {
    // Subtracting from the cap instead of adding to total keeps a huge size from overflowing;
    // total never passes the cap, so the difference is never negative.
    FUZZ_REQUIRE(f.size >= 0 && f.size <= backup::kManyMaxBytes - total, "sizes past the cap");
    total += f.size;
    // The pointers are compared, not the contents: data has to be a view into body, with no copy,
    // gap or overlap.
    FUZZ_REQUIRE(f.data.size() == static_cast<size_t>(f.size) && f.data.data() == next,
                 "a file's bytes are not its share of the body");
    next += f.size;
    FUZZ_REQUIRE(f.md5.size() == 32 && f.md5.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos,
                 "a file without a digest was taken");
    FUZZ_REQUIRE(paths.insert(f.path).second, "a path named twice was taken");
  }
  FUZZ_REQUIRE(next == body.data() + body.size(), "bytes after the last file were taken");

  // The bytes are appended straight after the header, so the encoder has to write the closing
  // newline itself. The files in back point into again, which must stay alive and unchanged until
  // they are compared.
  std::string again = backup::encodeUploadManyHeader(files);
  for (const auto& f : files) again.append(f.data);
  std::vector<backup::ManyFile> back;
  FUZZ_REQUIRE(!backup::decodeUploadMany(again, back), "the sender's own batch is refused");
  FUZZ_REQUIRE(sameFiles(files, back), "the sender's own batch reads back otherwise");
  return 0;
}
