#pragma once
// Loading a show: the bundle, its live surfaces with every override applied,
// the output plan, the egress address, the saved bindings and the frames.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <dmxshow/bundle.hpp>
#include <dmxshow/errors.hpp>
#include <dmxshow/frame_source.hpp>
#include <dmxshow/records.hpp>

#include "app_error.hpp"
#include "args.hpp"
#include "net.hpp"
#include "plan.hpp"

namespace vesk {

/// How the bind address was settled, so that a long run can settle it again.
struct BindSource {
  enum class Kind : std::uint8_t {
    Address,    // given as an address, or as the system's routing: kept as it is
    Interface,  // an interface name: --bind NAME or the saved bindInterface
    Automatic,  // the interface that reaches the show's targets
  };
  Kind kind = Kind::Address;
  std::string interface;  // Kind::Interface: the name as given
};

/// Everything a command needs of a loaded show; owned by the command's body.
struct LoadedShow {
  dmxshow::Bundle bundle;  // its bindings are the saved ones after --save
  std::vector<dmxshow::LiveSurface> surfaces;
  OutputPlan plan;
  std::vector<LocalInterface> interfaces;
  std::unique_ptr<dmxshow::FrameSource> frames;  // present exactly when frames were asked for
  std::optional<Ipv4> bind;                      // absent: the system's routing
  BindSource bind_source;
};

/// Source of the local interface list; load_show uses list_interfaces.
using InterfaceLister = std::function<std::vector<LocalInterface>()>;

/// Loads the show named by `args`: opens the bundle, applies bindings.json and
/// the command-line overrides, plans, settles the bind address, saves the
/// bindings with --save and, when `need_frames`, opens the frame source.
/// The first failure ends the load.
Result<LoadedShow> load_show(const ShowArgs& args, bool need_frames);
/// The same with the interface list taken from `list`.
Result<LoadedShow> load_show(const ShowArgs& args, bool need_frames, const InterfaceLister& list);

/// "cannot write {bundle}/bindings.json" around `cause`: how a failed save reads.
AppError cannot_write_bindings(const dmxshow::Bundle& bundle, AppError cause);

/// Writes bindings.json from the loaded surfaces and bind address, as --save
/// does, and logs the path. `before_rename` may vet or adjust the new file
/// before it replaces the old one.
Status save_loaded_bindings(LoadedShow& loaded, const dmxshow::BeforeRename& before_rename = {});

/// Makes the checks that opening the frames for play makes (checksum unless
/// `no_verify`, header, index, trailer, manifest match), with the same errors
/// and without keeping the frames.
Status check_frames(const dmxshow::Bundle& bundle, bool no_verify);

/// The bind address settled again from a fresh interface list, without a log
/// line: the named interface's address, or the interface that now reaches the
/// targets of `surfaces`. Absent for an address given as such, or when nothing
/// matches.
std::optional<Ipv4> resettle_bind(const BindSource& source, const std::vector<SurfacePlan>& surfaces,
                                  const std::vector<LocalInterface>& interfaces);

/// The manifest's surfaces as live surfaces, each with its bindings.json
/// override applied (target trimmed, priority clamped to 200).
std::vector<dmxshow::LiveSurface> build_live_surfaces(const dmxshow::ShowManifest& manifest,
                                                      const dmxshow::Bindings& bindings);

/// A bundle library error as an application error carrying only its message.
AppError wrap_bundle_error(dmxshow::BundleError error);
AppError wrap_frames_error(dmxshow::FramesError error);

/// Passes a successful read through; a failure becomes "cannot read {path}"
/// around the input/output error.
template <class T>
Result<T> context_cannot_read(const std::filesystem::path& path,
                              std::expected<T, dmxshow::IoError> result) {
  if (result) return std::move(*result);
  return std::unexpected(AppError(fmt::format("cannot read {}", dmxshow::path_text(path)),
                                  AppError(result.error().message())));
}

}  // namespace vesk
