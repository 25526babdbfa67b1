#pragma once
// Test support: opening either frame source the same way, so a test can run over both.
#include <expected>
#include <memory>
#include <string>

#include <dmxshow/bundle.hpp>
#include <dmxshow/frame_source.hpp>

#include "bundle_writer.hpp"

namespace dmxshow::testing {

/// Which FrameSource implementation to open.
enum class SourceKind { Memory, Streaming };

/// "memory" or "streaming", for test names.
std::string source_kind_name(SourceKind kind);

/// The Bundle value of a written bundle, built directly (no Bundle::open), with empty bindings.
Bundle bundle_of(const WrittenBundle& written);

/// Opens a source of `kind` on the bundle's frames file. The memory source reads the
/// file whole without verifying it; a file that cannot be read gives BundleError::Read.
std::expected<std::unique_ptr<FrameSource>, BundleError> open_frame_source(SourceKind kind, const Bundle& bundle);

}  // namespace dmxshow::testing
