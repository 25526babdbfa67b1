/*
 * Runs the TUI's key handling as a small state machine: Normal mode acts on keys directly, and
 * three edit modes collect a target address, an sACN priority or an interface choice. handle_key
 * moves the current EditMode out, dispatches on its variant and stores the mode the handler
 * returns, so each handler returns either its updated mode to stay in it or a default one to
 * leave. Each surface change rebuilds the output plan and sends it to the engine through send,
 * which ignores failures. The settings, bind address and unsaved flag are kept here so that save
 * can write bindings and the flash text can report the result.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <chrono>
#include <dmxshow/bindings.hpp>
#include <dmxshow/errors.hpp>
#include <utility>

namespace vesk {
namespace {

constexpr std::size_t TARGET_MAX_BYTES = 15;
constexpr std::size_t PRIORITY_MAX_CHARS = 3;
// Priorities of 201 to 255 are refused with a flash; key_priority drops values above 255 without
// one.
constexpr unsigned PRIORITY_MAX = 200;
// One press moves the master by 0.05, so twenty presses go from 0 to 1.
constexpr float MASTER_STEP = 0.05f;

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

/// The previous row, not below 0; row 0 with nothing selected.
std::size_t select_previous(const std::optional<std::size_t>& selected) {
  // Row 0 stays row 0.
  return selected && *selected > 0 ? *selected - 1 : 0;
}

/// The next row, not beyond `last`; row 0 with nothing selected.
std::size_t select_next(const std::optional<std::size_t>& selected, std::size_t last) {
  return selected ? std::min(*selected + 1, last) : 0;
}

/// Removes the last character of UTF-8 `text`, all of its bytes: the buffer
/// starts as the surface's target, which may hold any text.
void pop_character(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    // Continuation bytes have the form 10xxxxxx: "ab" followed by C3 A9 pops A9, then C3, and
    // stops, leaving "ab".
    if ((byte & 0xc0u) != 0x80u) break;  // not a continuation byte: the character's start
  }
}

}  // namespace

TuiApp::TuiApp(PlaybackSettings play_settings, EngineHandle handle, dmxshow::Bundle bundle,
               std::vector<dmxshow::LiveSurface> surfaces, OutputPlan plan,
               std::vector<LocalInterface> interfaces, std::shared_ptr<log::LogSink> sink,
               std::optional<Ipv4> bind, InterfaceLister list)
    : settings(std::move(play_settings)),
      engine_handle(std::move(handle)),
      show_bundle(std::move(bundle)),
      live_surfaces(std::move(surfaces)),
      output_plan(std::move(plan)),
      local_interfaces(std::move(interfaces)),
      log_sink(std::move(sink)),
      bind_address(bind),
      list_interfaces_(std::move(list)) {}

void TuiApp::send(EngineCommand command) {
  // A failed send means the engine has ended; the loop notices that itself.
  (void)engine_handle.commands.send(std::move(command));
}

void TuiApp::set_flash(std::string_view text) {
  flash = Flash{std::string(text), std::chrono::steady_clock::now()};
}

dmxshow::LiveSurface* TuiApp::selected_surface() {
  // A selection past the end, or none, gives null, so every edit key that depends on it does
  // nothing.
  if (!table_state.selected || *table_state.selected >= live_surfaces.size()) return nullptr;
  return &live_surfaces[*table_state.selected];
}

void TuiApp::handle_key(const Key& key) {
  // The mode is reset to Normal before dispatch, so each handler owns its buffer and whatever it
  // returns replaces the mode.
  EditMode taken = std::exchange(mode, EditMode{});
  mode = std::visit(
      [&](auto&& m) -> EditMode {
        using M = std::decay_t<decltype(m)>;
        // The final else branch handles PickInterface.
        if constexpr (std::is_same_v<M, EditMode::Normal>)
          return key_normal(key);
        else if constexpr (std::is_same_v<M, EditMode::EditTarget>)
          return key_target(std::move(m), key);
        else if constexpr (std::is_same_v<M, EditMode::EditPriority>)
          return key_priority(std::move(m), key);
        else
          return key_picker(std::move(m), key);
      },
      std::move(taken.value));
}

EditMode TuiApp::key_normal(const Key& key) {
  switch (key.code) {
    case KeyCode::Esc:
      quit = true;
      return {};
    case KeyCode::Up:
      table_state.selected = select_previous(table_state.selected);
      return {};
    case KeyCode::Down:
      // With no surfaces, Down selects row 0, which selected_surface then treats as out of range.
      table_state.selected =
          live_surfaces.empty() ? 0 : select_next(table_state.selected, live_surfaces.size() - 1);
      return {};
    case KeyCode::Enter:
      // The buffer starts as the surface's current target text.
      if (auto* surface = selected_surface()) return {EditMode::EditTarget{surface->targetIp}};
      return {};
    case KeyCode::Char:
      break;
    default:
      return {};
  }
  // Only Char keys reach this switch.
  switch (key.ch) {
    case U'q':
      quit = true;
      break;
    case U'c':
      // Raw mode delivers Ctrl+C as a key, not as a signal.
      if (key.ctrl) quit = true;
      break;
    case U' ': {
      EngineState state = engine_handle.status->state();
      // Dark counts as playing, so Space stops it; any other state starts.
      bool playing = state == EngineState::Playing || state == EngineState::Dark;
      send(playing ? EngineCommand::stop() : EngineCommand::start());
      break;
    }
    case U'k':
      // The vim-style keys re-enter with a synthesized key.
      return key_normal(Key::of(KeyCode::Up));
    case U'j':
      return key_normal(Key::of(KeyCode::Down));
    case U'e':
      return key_normal(Key::of(KeyCode::Enter));
    case U'r':
      if (auto* surface = selected_surface())
        return {EditMode::EditPriority{std::to_string(surface->sacnPriority)}};
      break;
    case U'p':
      if (auto* surface = selected_surface()) {
        // ArtNet becomes Sacn; any other protocol becomes ArtNet.
        surface->protocol = surface->protocol == dmxshow::Protocol::ArtNet ? dmxshow::Protocol::Sacn
                                                                           : dmxshow::Protocol::ArtNet;
        replan();
      }
      break;
    case U'm':
      if (auto* surface = selected_surface()) {
        surface->sacnAddressingMode = surface->sacnAddressingMode == dmxshow::SacnAddressingMode::Multicast
                                          ? dmxshow::SacnAddressingMode::Unicast
                                          : dmxshow::SacnAddressingMode::Multicast;
        replan();
      }
      break;
    case U'x':
      if (auto* surface = selected_surface()) {
        surface->enabled = !surface->enabled;
        replan();
      }
      break;
    case U'i': {
      // Addresses change while a show runs (DHCP, a re-plugged adapter): the
      // picker offers what the machine has now. An unreadable list is empty.
      if (list_interfaces_) local_interfaces = list_interfaces_();
      // Row 0 of the picker means no bind address, and interface i sits on row i + 1; a bound
      // address missing from the fresh list starts at row 0.
      std::size_t item = 0;
      if (bind_address) {
        auto found = std::find_if(local_interfaces.begin(), local_interfaces.end(),
                                  [&](const LocalInterface& i) { return i.address == *bind_address; });
        if (found != local_interfaces.end())
          item = static_cast<std::size_t>(found - local_interfaces.begin()) + 1;
      }
      return {EditMode::PickInterface{SelectionState{item, 0}}};
    }
    case U'+':
    case U'=':
      master_up();
      break;
    case U'-':
      master_down();
      break;
    case U's':
      save();
      break;
    default:
      break;
  }
  return {};
}

EditMode TuiApp::key_target(EditMode::EditTarget m, const Key& key) {
  switch (key.code) {
    case KeyCode::Char:
      // Only digits and dots are added, up to 15 bytes; the starting buffer may hold any text,
      // which is why Backspace removes whole UTF-8 characters.
      if ((is_digit(key.ch) || key.ch == U'.') && m.buffer.size() < TARGET_MAX_BYTES)
        m.buffer.push_back(static_cast<char>(key.ch));
      return {std::move(m)};
    case KeyCode::Backspace:
      pop_character(m.buffer);
      return {std::move(m)};
    case KeyCode::Enter:
      if (auto* surface = selected_surface()) {
        // The target is stored after trimming, with no further check here.
        surface->targetIp = std::string(trim(m.buffer));
        replan();
      }
      return {};
    case KeyCode::Esc:
      return {};
    default:
      return {std::move(m)};
  }
}

EditMode TuiApp::key_priority(EditMode::EditPriority m, const Key& key) {
  switch (key.code) {
    case KeyCode::Char:
      if (is_digit(key.ch) && m.buffer.size() < PRIORITY_MAX_CHARS)
        m.buffer.push_back(static_cast<char>(key.ch));
      return {std::move(m)};
    case KeyCode::Backspace:
      // This buffer only ever holds ASCII digits, so one byte is one character.
      if (!m.buffer.empty()) m.buffer.pop_back();
      return {std::move(m)};
    case KeyCode::Enter: {
      auto* surface = selected_surface();
      if (m.buffer.empty() || surface == nullptr) return {};
      // The buffer holds one to three digits, so stoul cannot throw and the value is at most 999.
      unsigned value = static_cast<unsigned>(std::stoul(m.buffer));  // at most three digits
      // Values from 256 to 999 leave the mode with no change and no flash.
      if (value > 255) return {};
      if (value > PRIORITY_MAX) {
        reject_priority();
        return {};
      }
      surface->sacnPriority = static_cast<std::uint8_t>(value);
      replan();
      return {};
    }
    case KeyCode::Esc:
      return {};
    default:
      return {std::move(m)};
  }
}

EditMode TuiApp::key_picker(EditMode::PickInterface m, const Key& key) {
  KeyCode code = key.code;
  if (code == KeyCode::Char && key.ch == U'k') code = KeyCode::Up;
  if (code == KeyCode::Char && key.ch == U'j') code = KeyCode::Down;
  switch (code) {
    case KeyCode::Up:
      m.selection.selected = select_previous(m.selection.selected);
      return {std::move(m)};
    case KeyCode::Down:
      // The last row is size(), not size() - 1, because row 0 is the "none" entry: N interfaces
      // give N + 1 rows.
      m.selection.selected = select_next(m.selection.selected, local_interfaces.size());
      return {std::move(m)};
    case KeyCode::Enter: {
      std::size_t item = m.selection.selected.value_or(0);
      // Row 0, or no selection, clears the binding; row i binds interface i - 1, and the engine
      // gets the rebind at once.
      bind_address = item >= 1 && item <= local_interfaces.size()
                         ? std::optional<Ipv4>(local_interfaces[item - 1].address)
                         : std::nullopt;
      send(EngineCommand::rebind(bind_address));
      picked = true;
      unsaved = true;
      return {};
    }
    case KeyCode::Esc:
      return {};
    default:
      return {std::move(m)};
  }
}

void TuiApp::replan() {
  // The whole plan is rebuilt from the manifest's universes and every surface, then sent as one
  // command.
  output_plan = build_output_plan(show_bundle.manifest.universes, live_surfaces);
  send(EngineCommand::set_plan(output_plan));
  unsaved = true;
}

void TuiApp::master_up() {
  // The result is clamped, so 0.98 gives 1.0; the master change does not set unsaved, since save
  // writes only the surfaces and the bind address.
  settings.master = std::clamp(settings.master + MASTER_STEP, 0.0f, 1.0f);
  send(EngineCommand::set_master(settings.master));
}

void TuiApp::master_down() {
  settings.master = std::clamp(settings.master - MASTER_STEP, 0.0f, 1.0f);
  send(EngineCommand::set_master(settings.master));
}

void TuiApp::save() {
  std::optional<std::string> bind_text;
  // The bind address is saved as dotted text, and is absent when unbound.
  if (bind_address) bind_text = bind_address->to_string();
  dmxshow::Bindings bindings = dmxshow::Bindings::capture(show_bundle.manifest, live_surfaces, bind_text);
  auto saved = show_bundle.save_bindings(bindings);
  // On failure, unsaved stays set.
  if (!saved) {
    LOG_ERROR(log::TARGET_TUI, "could not save bindings: {}", saved.error().message());
    set_flash(FLASH_SAVE_FAILED);
    return;
  }
  unsaved = false;
  LOG_INFO(log::TARGET_TUI, "saved {}", dmxshow::path_text(show_bundle.dir / "bindings.json"));
  set_flash(FLASH_SAVED);
}

void TuiApp::reject_priority() { set_flash(FLASH_BAD_PRIORITY); }

}  // namespace vesk
