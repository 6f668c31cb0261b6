// The compiled matcher against the reference matcher on generated maps and
// numbers: both kinds of map, overlapping sets and groups, up to 1000
// characters and 20 alternatives. The first byte picks the kind and how the
// rest is read: as the elements of a map and its numbers (most such maps pass
// the syntax check), or as a raw text and numbers (unchecked, as the rewrite
// hands its pieces to the engine). Any difference in code, length, record,
// matched or best alternative aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "digitmap_differential.h"
#include "digitmap_generate.h"

namespace {

void Require(const std::string& diff) {
  if (diff.empty()) return;
  fprintf(stderr, "%s\n", diff.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t type = data[0] & 1u;
  const bool raw = (data[0] & 2u) != 0;
  std::string text;
  std::vector<std::string> numbers;
  digitmap_test::ByteSource in(data + 1, size - 1);
  if (raw) {
    // A length byte, then the text up to its first NUL, then numbers of up
    // to 40 characters, each preceded by its length.
    const size_t text_len = static_cast<size_t>(in.Next()) * 4 + in.Below(4);
    for (size_t k = 0; k < text_len && !in.Empty(); ++k) text += static_cast<char>(in.Next());
    text = text.c_str();
    while (!in.Empty() && numbers.size() < 8) {
      const uint32_t len = in.Below(41);
      std::string number;
      for (uint32_t k = 0; k < len && !in.Empty(); ++k) number += static_cast<char>(in.Next());
      numbers.push_back(number.c_str());
    }
  } else {
    text = digitmap_test::GenerateMap(in);
    for (int k = 0; k < 8 && !in.Empty(); ++k) numbers.push_back(digitmap_test::GenerateNumber(in, text));
  }
  if (numbers.empty()) numbers.push_back("1");

  Require(digitmap_test::DiffEngineAll(type, text, numbers));

  int32_t handle = -1;
  if (vex_digitmap_create_handle(type, text.c_str(), &handle) == DM_CREATE_OK) {
    for (const std::string& number : numbers) Require(digitmap_test::DiffExport(type, text, handle, number));
    vex_digitmap_destroy_handle(handle);
  }
  return 0;
}
