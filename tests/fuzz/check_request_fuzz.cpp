// The check body: decodeCheck either reads it or throws a std::exception, and its fast path for
// the plain shape reads exactly what the general decoder reads.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "backup/check_request.hpp"
#include "fuzz_support.hpp"

namespace {

using backup::CheckItem;

// One decoder's result in a form that can be compared: the decoded fields with an empty error, or
// a message with the fields back at their defaults.
struct Outcome {
  std::string dev;
  std::vector<CheckItem> items;
  backup::CheckOptions opts;
  std::string error;  // the decoder's message when it threw
};

// Only a std::exception counts as a refusal; anything else a decoder throws passes through and
// ends the run.
template <typename F>
Outcome run(F decode, std::string_view body) {
  Outcome o;
  try {
    decode(body, o.dev, o.items, o.opts);
  } catch (const std::exception& e) {
    o.error = e.what();
    // Whatever was decoded before the throw is dropped, so two refusals compare by their message
    // alone, however far each decoder got.
    o.dev.clear();
    o.items.clear();
    o.opts = {};
  }
  return o;
}

bool sameItems(const std::vector<CheckItem>& a, const std::vector<CheckItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].size != b[i].size || a[i].mtimeMs != b[i].mtimeMs ||
        a[i].md5 != b[i].md5)
      return false;
  return true;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.error == b.error && a.dev == b.dev && a.opts == b.opts && sameItems(a.items, b.items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Outcome plain;
  // Called without run, so here false is the one accepted way to turn a body down: an exception
  // would leave the target.
  const bool took = backup::detail::decodeCheckPlain(body, plain.dev, plain.items, plain.opts);
  const Outcome general = run(backup::detail::decodeCheckGeneral, body);
  if (took) {
    FUZZ_REQUIRE(general.error.empty(), "the plain decoder took a body the general one refuses");
    FUZZ_REQUIRE(same(plain, general), "the plain and general decoders read a body differently");
  } else {
    // A false says nothing about the body, which the general decoder may still take; only
    // leftovers are checked.
    FUZZ_REQUIRE(plain.dev.empty() && plain.items.empty(), "the plain decoder left a half-read body behind");
  }
  // The error texts are compared too, so decodeCheck has to refuse with the general decoder's own
  // message.
  FUZZ_REQUIRE(same(run(backup::decodeCheck, body), general),
               "decodeCheck answers otherwise than the general decoder");
  return 0;
}
