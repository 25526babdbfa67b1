// Feeds arbitrary text to the manifest reader and the checks that follow it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <dmxshow/bundle.hpp>
#include <dmxshow/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = dmxshow::read_manifest_json(text);
  if (!manifest) {
    (void)manifest.error().message();
    return 0;
  }
  if (auto checked = dmxshow::check_manifest(*manifest); !checked) (void)checked.error().message();
  for (const auto& slot : manifest->universes) (void)dmxshow::surface_by_id(manifest->surfaces, slot.surfaceId);
  return 0;
}
