// Test support: opening either frame source the same way.
#include "frame_sources.hpp"

#include <fstream>
#include <iterator>

namespace dmxshow::testing {

std::string source_kind_name(SourceKind kind) { return kind == SourceKind::Memory ? "memory" : "streaming"; }

// Built straight from the written directory and manifest, so nothing on disk (manifest or bindings
// file) is read or checked.
Bundle bundle_of(const WrittenBundle& written) { return Bundle{written.dir, written.manifest, Bindings{}}; }

std::expected<std::unique_ptr<FrameSource>, BundleError> open_frame_source(SourceKind kind, const Bundle& bundle) {
  if (kind == SourceKind::Streaming) {
    // An open error from the streaming source is passed back unchanged.
    auto source = StreamingFrameSource::open(bundle);
    if (!source) return std::unexpected(std::move(source.error()));
    return std::make_unique<StreamingFrameSource>(std::move(*source));
  }
  const std::filesystem::path path = frames_path(bundle);
  std::ifstream in(path, std::ios::binary);
  // Only a failure to open the file is reported here, as a Read error carrying the path and the
  // current errno.
  if (!in) return std::unexpected(BundleError::Read{path, IoError::os(errno)});
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The memory source is handed every byte of the file at once, together with the bundle.
  auto source = MemoryFrameSource::from_bytes(std::move(bytes), bundle);
  if (!source) return std::unexpected(std::move(source.error()));
  return std::make_unique<MemoryFrameSource>(std::move(*source));
}

}  // namespace dmxshow::testing
