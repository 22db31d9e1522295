// The transfer request body: decodePCRequest answers every body with a fault code, and its fast
// path for the plain shape reads exactly what the general decoder reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "transfer/pc_request.hpp"

namespace {

using transfer::PCRequestBody;
using transfer::PCRequestFault;

// The order of the files counts, and comparing the counts first keeps the index inside b.files.
bool same(const PCRequestBody& a, const PCRequestBody& b) {
  if (a.from != b.from || a.note != b.note || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].path != b.files[i].path || a.files[i].size != b.files[i].size ||
        a.files[i].mtimeMs != b.files[i].mtimeMs)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  PCRequestBody plain;
  // Three kinds of answer: none when the body was read, another fault when it was refused, and
  // nullopt when the plain decoder leaves it to the general one.
  const std::optional<PCRequestFault> plainFault = transfer::detail::decodePCRequestPlain(body, plain);
  PCRequestBody general;
  const PCRequestFault generalFault = transfer::detail::decodePCRequestGeneral(body, general);
  // An empty optional is unequal to none, so the else branch covers both a refusal and a body left
  // to the general decoder; in both, plain must still equal a fresh PCRequestBody.
  if (plainFault == PCRequestFault::none) {
    FUZZ_REQUIRE(generalFault == PCRequestFault::none,
                 "the plain decoder took a body the general one refuses");
    FUZZ_REQUIRE(same(plain, general), "the plain and general decoders read a body differently");
  } else {
    FUZZ_REQUIRE(same(plain, PCRequestBody{}), "the plain decoder left a half-read body behind");
  }

  PCRequestBody whole;
  const PCRequestFault fault = transfer::decodePCRequest(body, whole);
  // Any answer of the plain decoder is final, a fault included; the general one decides only on
  // nullopt. With nullopt and a general none, expected is none and whole is compared with general
  // below.
  const PCRequestFault expected = plainFault ? *plainFault : generalFault;
  FUZZ_REQUIRE(fault == expected, "decodePCRequest answers otherwise than its two halves");
  if (fault == PCRequestFault::none)
    FUZZ_REQUIRE(same(whole, plainFault ? plain : general),
                 "decodePCRequest reads otherwise than its two halves");
  else
    FUZZ_REQUIRE(same(whole, PCRequestBody{}), "a refused request left fields behind");
  return 0;
}
