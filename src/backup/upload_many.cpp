/*
 * Turns a batch body into ManyFile entries, and writes the matching header for a sender.
 * decodeUploadMany splits the body, parses the header, checks each file through decodeFile while
 * adding up the sizes, and hands out the data views once the sum equals the bytes that follow.
 * Every refusal leaves files empty, so a caller sees no half-decoded batch. The views point into
 * body, whose bytes must outlive them.
 */
#include "backup/upload_many.hpp"

#include <algorithm>
#include <set>

#include "core/json.hpp"

namespace backup {
namespace {

Refusal malformed(const std::string& why) { return Refusal{400, "请求解析失败: " + why}; }
Refusal tooLarge() { return Refusal{413, "批量过大"}; }

bool isDigest(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A required member of one file: present, not null, of the right type.
const core::json* required(const core::json& file, std::string_view name) {
  const core::json* m = core::member(file, name);
  return m && !m->is_null() ? m : nullptr;
}

// Tests presence and type of the members before their ranges and reports the first failure, with k
// as the file's index. f may be partly filled on a refusal; the caller clears the list then.
std::optional<Refusal> decodeFile(const core::json& j, size_t k, ManyFile& f) {
  const std::string at = "files[" + std::to_string(k) + "].";
  if (!j.is_object()) return malformed("files[" + std::to_string(k) + "]: not an object");
  const core::json* path = required(j, "path");
  const core::json* md5 = required(j, "md5");
  const core::json* size = required(j, "size");
  const core::json* mtime = required(j, "mtimeMs");
  if (!path || !path->is_string()) return malformed(at + "path: missing or not text");
  if (!size || !core::asInt64(*size, f.size)) return malformed(at + "size: missing or not an integer");
  if (!mtime || !core::asInt64(*mtime, f.mtimeMs))
    return malformed(at + "mtimeMs: missing or not an integer");
  if (!md5 || !md5->is_string()) return malformed(at + "md5: missing or not text");
  f.path = path->get<std::string>();
  f.md5 = md5->get<std::string>();
  if (f.size < 0) return malformed(at + "size: negative");
  if (!isDigest(f.md5)) return malformed(at + "md5: not 32 hexadecimal digits");
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> decodeUploadMany(std::string_view body, std::vector<ManyFile>& files) {
  files.clear();
  // The first line feed ends the header, so its JSON must sit on one line; later ones belong to
  // the files' bytes.
  const size_t nl = body.find('\n');
  if (nl == std::string_view::npos)
    return body.size() > kManyMaxHeader ? tooLarge() : malformed("no line feed after the header");
  if (nl > kManyMaxHeader) return tooLarge();
  const std::string_view header = body.substr(0, nl);
  const std::string_view data = body.substr(nl + 1);
  const core::json j = core::parseWhole(header);
  if (j.is_discarded()) {
    // A second parse finds the reason: if parseFirst succeeds, a valid value is followed by more
    // text.
    std::string err;
    return malformed(core::parseFirst(header, err).is_discarded() ? "header: " + err
                                                                  : "header: text after its value");
  }
  if (!j.is_object()) return malformed("header: not an object");
  const core::json* list = required(j, "files");
  if (!list || !list->is_array()) return malformed("files: missing or not a list");
  if (list->size() > static_cast<size_t>(kManyMaxFiles)) return tooLarge();
  // Sized once, before the loop: paths holds views of the strings in files, which a reallocation
  // could leave dangling.
  files.resize(list->size());
  // Stays between 0 and kManyMaxBytes: with 3145728 bytes counted, a file of 1048576 still fits
  // and one of 1048577 is refused.
  int64_t total = 0;
  std::set<std::string_view> paths;
  for (size_t k = 0; k < files.size(); ++k) {
    if (auto bad = decodeFile((*list)[k], k, files[k])) {
      files.clear();
      return bad;
    }
    // Each size is checked before it is added: no sum of hostile sizes can overflow.
    if (files[k].size > kManyMaxBytes - total) {
      files.clear();
      return tooLarge();
    }
    total += files[k].size;
    if (!paths.insert(files[k].path).second) {
      const std::string dup = "files[" + std::to_string(k) + "].path: named twice in the batch";
      files.clear();
      return malformed(dup);
    }
  }
  if (data.size() != static_cast<uint64_t>(total)) {
    files.clear();
    return malformed("the sizes add up to " + std::to_string(total) + " bytes, " +
                     std::to_string(data.size()) + " follow");
  }
  // Sizes 3, 0 and 5 give offsets 0, 3 and 3, the empty file getting an empty view.
  size_t at = 0;
  for (ManyFile& f : files) {
    f.data = data.substr(at, static_cast<size_t>(f.size));
    at += static_cast<size_t>(f.size);
  }
  return std::nullopt;
}

// Writes size as given, without comparing it to data or the caps; the caller must append exactly
// that many bytes per file, in this order.
std::string encodeUploadManyHeader(const std::vector<ManyFile>& files) {
  std::string out;
  core::JsonWriter jw(out);
  jw.beginObject().key("files").beginArray();
  for (const ManyFile& f : files)
    jw.beginObject()
        .key("path")
        .value(f.path)
        .key("size")
        .value(f.size)
        .key("mtimeMs")
        .value(f.mtimeMs)
        .key("md5")
        .value(f.md5)
        .endObject();
  jw.endArray().endObject();
  out += '\n';
  return out;
}

}  // namespace backup
