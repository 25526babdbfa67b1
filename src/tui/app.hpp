#pragma once
// The terminal UI's state and what each key does to it.
#include <cstddef>
#include <dmxshow/bundle.hpp>
#include <dmxshow/records.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/status.hpp"
#include "load.hpp"
#include "log.hpp"
#include "net.hpp"
#include "plan.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace vesk {

/// Selection of a table or list: the selected row and the first row shown.
struct SelectionState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
  bool operator==(const SelectionState&) const = default;
};

/// What the keys currently act on.
struct EditMode {
  struct Normal {
    bool operator==(const Normal&) const = default;
  };
  struct EditTarget {
    std::string buffer;
    bool operator==(const EditTarget&) const = default;
  };
  struct EditPriority {
    std::string buffer;
    bool operator==(const EditPriority&) const = default;
  };
  /// Item 0 is the system's routing, item k the interface k-1.
  struct PickInterface {
    SelectionState selection;
    bool operator==(const PickInterface&) const = default;
  };

  std::variant<Normal, EditTarget, EditPriority, PickInterface> value;
  bool operator==(const EditMode&) const = default;
};

/// A short message in the header, shown for a few seconds after `set_at`.
struct Flash {
  std::string text;
  MonoTime set_at;
};

inline constexpr std::string_view FLASH_SAVED = "bindings saved";
inline constexpr std::string_view FLASH_SAVE_FAILED = "save failed (see log)";
inline constexpr std::string_view FLASH_BAD_PRIORITY = "priority must be 0..200";

/// The keys the UI tells apart.
enum class KeyCode { Char, Enter, Esc, Backspace, Up, Down, Other };

/// One key press: a code, the character for Char, and whether Control was held.
struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;
  bool ctrl = false;

  static Key character(char32_t c, bool control = false) { return {KeyCode::Char, c, control}; }
  static Key of(KeyCode code) { return {code, 0, false}; }
};

/// The terminal UI's whole state; belongs to the main thread.
class TuiApp {
 public:
  /// `interfaces` is the list read at start; `list` reads it again when the
  /// interface picker opens.
  TuiApp(PlaybackSettings play_settings, EngineHandle handle, dmxshow::Bundle bundle,
         std::vector<dmxshow::LiveSurface> surfaces, OutputPlan plan, std::vector<LocalInterface> interfaces,
         std::shared_ptr<log::LogSink> sink, std::optional<Ipv4> bind, InterfaceLister list);

  /// Applies one key press by the current mode.
  void handle_key(const Key& key);
  /// Rebuilds the plan from the live surfaces, hands a copy to the engine and
  /// marks the edits unsaved.
  void replan();
  /// Master level up or down by 0.05, kept within 0..1, sent to the engine.
  void master_up();
  void master_down();
  /// Writes bindings.json from the live surfaces and the bind address.
  void save();
  /// Flashes the priority range.
  void reject_priority();

  PlaybackSettings settings;
  SelectionState table_state{0, 0};
  EngineHandle engine_handle;
  EditMode mode;
  dmxshow::Bundle show_bundle;
  std::vector<dmxshow::LiveSurface> live_surfaces;
  OutputPlan output_plan;
  std::vector<LocalInterface> local_interfaces;  // read again each time the picker opens
  std::optional<Flash> flash;
  std::shared_ptr<log::LogSink> log_sink;
  std::optional<Ipv4> bind_address;
  bool picked = false;  // the operator chose bind_address in the picker
  bool unsaved = false;
  bool quit = false;

 private:
  void set_flash(std::string_view text);
  /// The selected surface, when the selection names one.
  dmxshow::LiveSurface* selected_surface();
  void send(EngineCommand command);

  InterfaceLister list_interfaces_;

  EditMode key_normal(const Key& key);
  EditMode key_target(EditMode::EditTarget mode, const Key& key);
  EditMode key_priority(EditMode::EditPriority mode, const Key& key);
  EditMode key_picker(EditMode::PickInterface mode, const Key& key);
};

}  // namespace vesk
