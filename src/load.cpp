/*
 * Turns a bundle directory and the command-line arguments into a LoadedShow, in a fixed order:
 * open the bundle, build live surfaces from the manifest and saved bindings, lay the command-line
 * overrides over them, plan the outputs, list interfaces, settle the bind address, save the
 * bindings on --save, and open the frames last. Each step reads what the earlier ones filled in,
 * and the first failing step ends the load with its error. The other functions are pieces of this
 * path that long-running commands reuse, such as resettle_bind and save_loaded_bindings.
 */
#include "load.hpp"

#include <dmxshow/files.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "log.hpp"
#include "overrides.hpp"
#include "text.hpp"

namespace vesk {

using dmxshow::BundleError;
using dmxshow::FramesError;
using dmxshow::IoError;
using dmxshow::LiveSurface;

AppError wrap_bundle_error(BundleError error) { return AppError(error.message()); }
AppError wrap_frames_error(FramesError error) { return AppError(error.message()); }

std::vector<LiveSurface> build_live_surfaces(const dmxshow::ShowManifest& manifest,
                                             const dmxshow::Bindings& bindings) {
  // The result follows the manifest's surface order, one live surface for each, whether or not
  // bindings.json mentions it.
  std::vector<LiveSurface> surfaces;
  surfaces.reserve(manifest.surfaces.size());
  for (const dmxshow::SurfaceBinding& b : manifest.surfaces) {
    LiveSurface s;
    s.id = b.id;
    s.name = b.name;
    s.targetIp = b.targetIp;
    s.universes = b.universes;
    s.protocol = b.protocol;
    s.sacnAddressingMode = b.sacnAddressingMode;
    // Surfaces start enabled; only an override that carries enabled can turn one off.
    s.enabled = true;
    s.sacnPriority = b.sacnPriority;
    // Overrides are matched by surface id. Each field replaces the manifest's value only when the
    // override carries it, so a partial override keeps the rest of the manifest's values.
    if (auto found = bindings.surfaces.find(b.id); found != bindings.surfaces.end()) {
      const dmxshow::SurfaceOverride& o = found->second;
      if (o.protocol) s.protocol = *o.protocol;
      if (o.targetIp) s.targetIp = std::string(trim(*o.targetIp));
      if (o.sacnAddressingMode) s.sacnAddressingMode = *o.sacnAddressingMode;
      // A saved priority above 200 is cut down, so a saved 250 becomes 200; lower values pass
      // through as saved.
      if (o.sacnPriority) s.sacnPriority = std::min<std::uint8_t>(*o.sacnPriority, 200);
      if (o.enabled) s.enabled = *o.enabled;
    }
    surfaces.push_back(std::move(s));
  }
  return surfaces;
}

namespace {

/// Logs the skipped surfaces and an empty route table.
void warn_about_plan(const OutputPlan& plan) {
  for (const SurfacePlan& s : plan.surfaces) {
    if (s.problem) LOG_WARN(log::TARGET_MAIN, "surface '{}' is skipped: {}", s.name, *s.problem);
  }
  // An empty route table does not stop the load; this warning is the only sign that nothing will
  // go out.
  if (plan.routes.empty()) {
    LOG_WARN(log::TARGET_MAIN, "no surface has a usable destination; nothing will be sent");
  }
}

/// Fills the bind address and its source: --bind, else the saved
/// bindInterface, else the automatic choice, else the system's routing.
Status settle_bind(const ShowArgs& args, LoadedShow& loaded) {
  // Only text that names an interface is remembered by name. An address, or blank text, leaves the
  // default Address kind, so a later resettle keeps the address as it is.
  auto named = [](const std::string& text) {
    return names_interface(text) ? BindSource{BindSource::Kind::Interface, text} : BindSource{};
  };
  if (args.bind) {
    auto given = resolve_bind(args.bind, loaded.interfaces);
    if (!given) return std::unexpected(std::move(given.error()));
    loaded.bind = *given;
    loaded.bind_source = named(*args.bind);
    return {};
  }
  if (const std::optional<std::string>& saved_text = loaded.bundle.bindings.bindInterface) {
    // A saved choice that no longer resolves is passed over silently.
    auto saved = resolve_bind(saved_text, loaded.interfaces);
    if (saved && *saved) {
      loaded.bind = *saved;
      loaded.bind_source = named(*saved_text);
      return {};
    }
  }
  // The result may still be absent when no interface reaches any target; the Automatic source lets
  // a later resettle try again with a fresh interface list.
  loaded.bind = choose_egress_interface(loaded.plan.surfaces, loaded.interfaces);
  loaded.bind_source = BindSource{BindSource::Kind::Automatic, {}};
  return {};
}

template <class E>
AppError wrap(E error) {
  // Bundle errors keep their own wrapper; every other error type goes through the frames wrapper.
  if constexpr (std::is_same_v<E, BundleError>) {
    return wrap_bundle_error(std::move(error));
  } else {
    return wrap_frames_error(std::move(error));
  }
}

/// The bundle's frames file opened for streaming, its checksum verified first
/// unless `no_verify`.
Result<dmxshow::StreamingFrameSource> open_streaming(const dmxshow::Bundle& bundle, bool no_verify) {
  if (!no_verify) {
    // Verification runs before the open, so a bad checksum is reported in place of whatever error
    // opening the file would give.
    auto verified = bundle.verify_frames();
    if (!verified) return std::unexpected(wrap_bundle_error(std::move(verified.error())));
  }
  auto source = dmxshow::StreamingFrameSource::open(bundle);
  if (!source) return std::unexpected(wrap(std::move(source.error())));
  return std::move(*source);
}

/// Opens the frame source in one of the four ways (--stream, --no-verify).
Result<std::unique_ptr<dmxshow::FrameSource>> open_frames(const dmxshow::Bundle& bundle,
                                                          const ShowArgs& args) {
  // In memory mode, --no-verify reads the file raw and a failed read names the path; otherwise the
  // bundle's read_frames is used and its errors carry only the bundle's message.
  if (!args.stream) {
    std::vector<std::uint8_t> bytes;
    if (args.no_verify) {
      const std::filesystem::path path = dmxshow::frames_path(bundle);
      auto read = context_cannot_read(path, dmxshow::read_file_bytes(path));
      if (!read) return std::unexpected(std::move(read.error()));
      bytes = std::move(*read);
    } else {
      auto read = bundle.read_frames();
      if (!read) return std::unexpected(wrap_bundle_error(std::move(read.error())));
      bytes = std::move(*read);
    }
    auto source = dmxshow::MemoryFrameSource::from_bytes(std::move(bytes), bundle);
    if (!source) return std::unexpected(wrap(std::move(source.error())));
    return std::unique_ptr<dmxshow::FrameSource>(
        std::make_unique<dmxshow::MemoryFrameSource>(std::move(*source)));
  }
  // Streaming mode leaves the frames on disk. Its checksum step is the same one check_frames uses,
  // through open_streaming.
  auto source = open_streaming(bundle, args.no_verify);
  if (!source) return std::unexpected(std::move(source.error()));
  return std::unique_ptr<dmxshow::FrameSource>(
      std::make_unique<dmxshow::StreamingFrameSource>(std::move(*source)));
}

}  // namespace

Status check_frames(const dmxshow::Bundle& bundle, bool no_verify) {
  // Whole in memory or streamed, a frames file fails the same checks with the
  // same errors (a short read is "failed to fill whole buffer" either way), so
  // the streamed open stands for both without holding the frames.
  auto source = open_streaming(bundle, no_verify);
  if (!source) return std::unexpected(std::move(source.error()));
  return {};
}

AppError cannot_write_bindings(const dmxshow::Bundle& bundle, AppError cause) {
  return AppError(fmt::format("cannot write {}", dmxshow::path_text(bundle.dir / "bindings.json")), std::move(cause));
}

Status save_loaded_bindings(LoadedShow& loaded, const dmxshow::BeforeRename& before_rename) {
  std::optional<std::string> egress;
  // An absent bind, meaning the system's routing, is saved as no egress address.
  if (loaded.bind) egress = loaded.bind->to_string();
  const dmxshow::Bindings captured =
      dmxshow::Bindings::capture(loaded.bundle.manifest, loaded.surfaces, std::move(egress));
  auto saved = loaded.bundle.save_bindings(captured, before_rename);
  // The library's message becomes the cause under "cannot write …/bindings.json"; the success line
  // is logged only after the write.
  if (!saved) return std::unexpected(cannot_write_bindings(loaded.bundle, AppError(saved.error().message())));
  LOG_INFO(log::TARGET_MAIN, "saved {}", dmxshow::path_text(loaded.bundle.dir / "bindings.json"));
  return {};
}

std::optional<Ipv4> resettle_bind(const BindSource& source, const std::vector<SurfacePlan>& surfaces,
                                  const std::vector<LocalInterface>& interfaces) {
  switch (source.kind) {
    case BindSource::Kind::Address:
      return std::nullopt;
    // A name that no longer resolves gives absent rather than an error, so the caller falls back
    // to the system's routing.
    case BindSource::Kind::Interface: {
      Result<std::optional<Ipv4>> named = resolve_bind(source.interface, interfaces);
      return named ? *named : std::nullopt;
    }
    case BindSource::Kind::Automatic:
      // best_egress_interface is called in place of choose_egress_interface, which would log a
      // line each time.
      return best_egress_interface(surfaces, interfaces);
  }
  // This return is reached only for a kind value outside the enumerators.
  return std::nullopt;
}

Result<LoadedShow> load_show(const ShowArgs& args, bool need_frames) {
  return load_show(args, need_frames, list_interfaces);
}

Result<LoadedShow> load_show(const ShowArgs& args, bool need_frames, const InterfaceLister& list) {
  auto opened = dmxshow::Bundle::open(args.show);
  if (!opened) return std::unexpected(wrap_bundle_error(std::move(opened.error())));

  // Bind starts absent; the later steps fill in each member in order.
  LoadedShow loaded{std::move(*opened), {}, {}, {}, {}, std::nullopt, {}};
  const dmxshow::ShowManifest& manifest = loaded.bundle.manifest;
  LOG_INFO(log::TARGET_MAIN, "opened '{}': {} frames @ {} fps, {} universes, {} surfaces",
           manifest.show.name, manifest.show.frameCount, manifest.show.fps,
           manifest.universeCount, manifest.surfaces.size());

  loaded.surfaces = build_live_surfaces(manifest, loaded.bundle.bindings);
  // Command-line overrides are applied after bindings.json, so they take precedence over the saved
  // values.
  if (auto applied = apply_cli_overrides(loaded.surfaces, args); !applied) {
    return std::unexpected(std::move(applied.error()));
  }

  loaded.plan = build_output_plan(manifest.universes, loaded.surfaces);
  warn_about_plan(loaded.plan);

  // The interfaces are listed before the bind is settled, because both a named bind and the
  // automatic bind need the list.
  loaded.interfaces = list();

  if (Status settled = settle_bind(args, loaded); !settled)
    return std::unexpected(std::move(settled.error()));

  // Saving comes before the frames are opened, so a frames failure still leaves bindings.json
  // written.
  if (args.save) {
    if (Status saved = save_loaded_bindings(loaded); !saved) return std::unexpected(std::move(saved.error()));
  }

  if (need_frames) {
    // The timed span covers reading and checksum verification as well as opening.
    const auto started = std::chrono::steady_clock::now();
    auto frames = open_frames(loaded.bundle, args);
    if (!frames) return std::unexpected(std::move(frames.error()));
    loaded.frames = std::move(*frames);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    LOG_INFO(log::TARGET_MAIN, "frames {} in {:.1f} s{}",
             args.no_verify ? "loaded (unverified)" : "loaded and verified", elapsed.count(),
             args.stream ? " (streaming from disk)" : "");
  }
  return loaded;
}

}  // namespace vesk
