// Feeds arbitrary text to the bindings reader; what it reads must survive a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <dmxshow/bindings.hpp>
#include <dmxshow/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bindings = dmxshow::read_bindings_json(text);
  if (!bindings) {
    (void)bindings.error().message();
    return 0;
  }
  auto again = dmxshow::read_bindings_json(dmxshow::bindings_json_text(*bindings));
  if (!again || !(*again == *bindings)) std::abort();
  return 0;
}
