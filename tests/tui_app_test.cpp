// The terminal UI's keys: what each one does to the state and which commands
// reach the engine (read back from a real command queue).
#include <gtest/gtest.h>

#include <algorithm>
#include <bundle_writer.hpp>
#include <dmxshow/bindings.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "load.hpp"
#include "log.hpp"
#include "plan.hpp"
#include "tui/app.hpp"

namespace {

namespace dt = dmxshow::testing;
using vesk::EditMode;
using vesk::EngineCommand;
using vesk::EngineState;
using vesk::Ipv4;
using vesk::Key;
using vesk::KeyCode;
using vesk::TuiApp;

Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Ipv4{{a, b, c, d}}; }

Key ch(char c) { return Key::character(static_cast<char32_t>(c)); }
const Key UP = Key::of(KeyCode::Up);
const Key DOWN = Key::of(KeyCode::Down);
const Key ENTER = Key::of(KeyCode::Enter);
const Key ESC = Key::of(KeyCode::Esc);
const Key BACKSPACE = Key::of(KeyCode::Backspace);

/// A show of three surfaces on disk (s1 Art-Net, s2 sACN, s3 Art-Net), a
/// TuiApp over it, the receiving end of its engine queue and the interface
/// list the app reads when the picker opens (eth0 and eth1 at start).
class TuiAppTest : public ::testing::Test {
 protected:
  // Every test starts with three surfaces; a test that needs another shape calls make_app again,
  // which replaces the app and its queue.
  void SetUp() override { make_app(3); }

  // Each call writes a fresh bundle into a new numbered directory and builds the live surfaces and
  // output plan the app starts from. Surface N targets 127.0.0.N on universe N, and the universe
  // entries are re-bound to the new surfaces in order.
  void make_app(std::size_t surface_count, std::optional<Ipv4> bind = std::nullopt) {
    // A show needs a universe; with no surfaces the UI simply gets none.
    dt::BundleDescription desc =
        dt::BundleDescription::simple(static_cast<std::uint16_t>(std::max<std::size_t>(surface_count, 1)), 2);
    // simple() brings its own surfaces, which are replaced only when some are wanted. The zero
    // case keeps a valid show but passes an empty live list.
    if (surface_count > 0) desc.surfaces.clear();
    for (std::size_t i = 0; i < surface_count; ++i) {
      dmxshow::SurfaceBinding s;
      s.id = "s" + std::to_string(i + 1);
      s.name = "Surface " + std::to_string(i + 1);
      s.targetIp = "127.0.0." + std::to_string(i + 1);
      s.protocol = i == 1 ? dmxshow::Protocol::Sacn : dmxshow::Protocol::ArtNet;
      s.universes = {static_cast<std::uint16_t>(i + 1)};
      desc.universes[i].surfaceId = s.id;
      desc.surfaces.push_back(s);
    }
    // counter keeps the directories of repeated make_app calls apart within one TempDir.
    dir = tmp.path() / ("show" + std::to_string(counter++));
    dt::write_bundle(dir, desc);
    auto bundle = dmxshow::Bundle::open(dir);
    ASSERT_TRUE(bundle.has_value());
    std::vector<dmxshow::LiveSurface> live =
        surface_count == 0 ? std::vector<dmxshow::LiveSurface>{}
                           : vesk::build_live_surfaces(bundle->manifest, bundle->bindings);
    vesk::OutputPlan plan = vesk::build_output_plan(bundle->manifest.universes, live);
    // The app gets the sending half; the test keeps the receiver to read back what the app queued.
    auto [sender, receiver] = vesk::make_queue<EngineCommand>();
    commands = std::make_unique<vesk::CommandReceiver>(std::move(receiver));
    status = std::make_shared<vesk::EngineStatus>(plan.surfaces.size(), 1.0f);
    vesk::EngineHandle handle(std::move(sender), status, std::nullopt);
    app.reset();
    // listed is what the app's interface callback returns, read at each call through the captured
    // this. Tests edit it later to change the machine's interfaces, while the app starts from its
    // own start_list().
    listed = start_list();
    app = std::make_unique<TuiApp>(vesk::PlaybackSettings{}, std::move(handle), std::move(*bundle),
                                   std::move(live), std::move(plan), start_list(),
                                   std::make_shared<vesk::log::LogSink>(), bind, [this] { return listed; });
  }

  static std::vector<vesk::LocalInterface> start_list() {
    return {{"eth0", ip(10, 0, 0, 5), ip(255, 255, 255, 0)}, {"eth1", ip(192, 168, 1, 2), ip(255, 255, 0, 0)}};
  }

  void keys(const std::vector<Key>& list) {
    for (const Key& k : list) app->handle_key(k);
  }
  void type(const std::string& text) {
    for (char c : text) app->handle_key(ch(c));
  }

  /// Every command queued so far, oldest first.
  std::vector<EngineCommand> drain() {
    // Reads until try_receive reports anything other than Received, so an empty queue ends the
    // loop.
    std::vector<EngineCommand> out;
    EngineCommand c;
    while (commands->try_receive(c) == vesk::RecvStatus::Received) out.push_back(std::move(c));
    return out;
  }

  std::string flash_text() const { return app->flash ? app->flash->text : std::string(); }

  dt::TempDir tmp;
  int counter = 0;
  std::filesystem::path dir;
  std::unique_ptr<vesk::CommandReceiver> commands;
  std::shared_ptr<vesk::EngineStatus> status;
  std::unique_ptr<TuiApp> app;
  std::vector<vesk::LocalInterface> listed;  // what the machine lists now
};

// The mode expected once the picker is open with `item` preselected.
EditMode picker(std::size_t item) { return EditMode{EditMode::PickInterface{vesk::SelectionState{item, 0}}}; }

template <class T>
bool holds(const EngineCommand& c) {
  return std::holds_alternative<T>(c.value);
}

// j or Down and k or Up move the selection, clamped to the table's rows. With no selection either
// key selects row 0, and upper-case J and K do nothing. With no surfaces Down still sets the
// selection to 0.
TEST_F(TuiAppTest, SelectionMovesWithinTheTable) {
  struct Case {
    std::vector<Key> keys;
    std::optional<std::size_t> start;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {{DOWN}, 0, 1},
      {{ch('j'), ch('j'), ch('j'), ch('j')}, 0, 2},  // not beyond the last surface
      {{UP}, 0, 0},                                  // not below 0
      {{DOWN, DOWN, ch('k')}, 0, 1},
      {{UP}, std::nullopt, 0},
      {{DOWN}, std::nullopt, 0},
      {{ch('J'), ch('K')}, 1, 1},  // upper-case letters do nothing
  };
  for (const Case& c : cases) {
    // The same app serves every row; only the selection is set anew.
    app->table_state.selected = c.start;
    keys(c.keys);
    EXPECT_EQ(app->table_state.selected, c.expected);
    EXPECT_EQ(app->mode, EditMode{});
  }
  EXPECT_TRUE(drain().empty());

  make_app(0);
  app->handle_key(DOWN);
  EXPECT_EQ(app->table_state.selected, 0u);
}

// q and Esc quit only outside an editor. The target editor takes them as typed text or as a
// cancel, and in the picker q does nothing and Esc only closes it.
TEST_F(TuiAppTest, QuitKeysWorkOnlyInNormalMode) {
  struct Case {
    std::vector<Key> keys;
    bool quits;
  };
  const std::vector<Case> cases = {
      {{ch('q')}, true},
      {{ESC}, true},
      {{Key::character(U'c', true)}, true},
      {{ch('c')}, false},
      {{ch('Q')}, false},
      {{ENTER, ch('q'), Key::character(U'c', true)}, false},  // typed into the target editor
      {{ENTER, ESC}, false},                                  // Esc cancels the editor
      {{ch('r'), ESC}, false},
      {{ch('i'), ch('q'), ESC}, false},
      {{ch('i'), ESC, ch('q')}, true},
  };
  for (const Case& c : cases) {
    // Each row gets a new app, since a quit or an open editor would carry over into the next row.
    make_app(3);
    keys(c.keys);
    EXPECT_EQ(app->quit, c.quits);
  }
}

// Space sends exactly one command, read against the shared status: Stop while Playing or Dark,
// Start while Stopped or Finished.
TEST_F(TuiAppTest, SpaceStopsWhilePlayingOrDarkAndStartsOtherwise) {
  struct Case {
    EngineState state;
    bool stop;
  };
  for (const Case& c : {Case{EngineState::Stopped, false}, Case{EngineState::Playing, true},
                        Case{EngineState::Dark, true}, Case{EngineState::Finished, false}}) {
    status->set_state(c.state);
    app->handle_key(ch(' '));
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(holds<EngineCommand::Stop>(sent[0]), c.stop);
    EXPECT_EQ(holds<EngineCommand::Start>(sent[0]), !c.stop);
  }
  EXPECT_FALSE(app->quit);
  EXPECT_FALSE(app->unsaved);
}

// The target editor opens on the current target and takes only digits and dots, up to 15
// characters, so the buffer ends as 10.1.2.34567890. Enter stores the text without validating it,
// marks unsaved, rebuilds the plan (where the bad address becomes a problem) and sends that plan
// once.
TEST_F(TuiAppTest, TargetEditorTakesDigitsAndDotsAndReplansOnEnter) {
  app->table_state.selected = 2;
  app->handle_key(ch('e'));
  EXPECT_EQ(app->mode, EditMode{EditMode::EditTarget{"127.0.0.3"}});
  // Nine backspaces clear 127.0.0.3.
  for (int i = 0; i < 9; ++i) app->handle_key(BACKSPACE);
  app->handle_key(BACKSPACE);  // on an empty buffer: nothing
  type("10.a -");              // letters, spaces and dashes are refused
  type("1.2.3");
  type("4567890123456");  // the 16th character is refused
  EXPECT_EQ(app->mode, EditMode{EditMode::EditTarget{"10.1.2.34567890"}});
  EXPECT_TRUE(drain().empty());

  app->handle_key(ENTER);
  EXPECT_EQ(app->mode, EditMode{});
  EXPECT_EQ(app->live_surfaces[2].targetIp, "10.1.2.34567890");
  EXPECT_TRUE(app->unsaved);
  EXPECT_EQ(app->output_plan.surfaces[2].problem, "invalid IP '10.1.2.34567890'");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(holds<EngineCommand::SetPlan>(sent[0]));
  EXPECT_EQ(std::get<EngineCommand::SetPlan>(sent[0].value).plan, app->output_plan);
}

// Esc discards the edit and sends nothing. Confirming an emptied buffer sets the target to the
// empty string, which the plan reports as no target IP.
TEST_F(TuiAppTest, TargetEditorClearedToEmptyUnsetsAndEscChangesNothing) {
  keys({ENTER, ch('5'), ESC});
  EXPECT_EQ(app->live_surfaces[0].targetIp, "127.0.0.1");
  EXPECT_FALSE(app->unsaved);
  EXPECT_TRUE(drain().empty());

  app->handle_key(ENTER);
  for (int i = 0; i < 9; ++i) app->handle_key(BACKSPACE);
  app->handle_key(ENTER);
  EXPECT_EQ(app->live_surfaces[0].targetIp, "");
  EXPECT_EQ(app->output_plan.surfaces[0].problem, "no target IP");
  EXPECT_EQ(drain().size(), 1u);
}

// The target starts as whatever text the bundle held; Backspace must never
// leave half a character behind (it would end up in bindings.json).
TEST_F(TuiAppTest, TargetEditorBackspaceRemovesWholeCharacters) {
  // The target holds characters of 2, 3 and 4 bytes in UTF-8, and each Backspace removes one code
  // point. Three leave bühne, and four more leave b. The final save checks that the result can be
  // written.
  app->live_surfaces[0].targetIp = "b\u00fchne-\u6f22\U0001F600";
  app->handle_key(ENTER);
  keys({BACKSPACE, BACKSPACE, BACKSPACE, ENTER});
  EXPECT_EQ(app->live_surfaces[0].targetIp, "b\u00fchne");
  app->handle_key(ENTER);
  keys({BACKSPACE, BACKSPACE, BACKSPACE, BACKSPACE});
  type("7");
  app->handle_key(ENTER);
  EXPECT_EQ(app->live_surfaces[0].targetIp, "b7");
  app->handle_key(ch('s'));
  EXPECT_EQ(flash_text(), "bindings saved");
}

// The priority editor opens on 100, keeps at most three digits and drops other characters. Enter
// applies a value from 0 to 200 to the live surface and the plan and sends one SetPlan. In the
// rows, 201 and 250 flash an error, while 300 and an empty buffer are dropped silently; none of
// them changes anything or sends a command.
TEST_F(TuiAppTest, PriorityEditorAcceptsZeroTo200AndFlashesAbove) {
  app->table_state.selected = 1;
  app->handle_key(ch('r'));
  EXPECT_EQ(app->mode, EditMode{EditMode::EditPriority{"100"}});
  type("9");  // already three digits
  EXPECT_EQ(app->mode, EditMode{EditMode::EditPriority{"100"}});
  keys({BACKSPACE, BACKSPACE, BACKSPACE});
  type("1.5x0");  // only digits
  EXPECT_EQ(app->mode, EditMode{EditMode::EditPriority{"150"}});
  app->handle_key(ENTER);
  EXPECT_EQ(app->mode, EditMode{});
  EXPECT_EQ(app->live_surfaces[1].sacnPriority, 150);
  EXPECT_EQ(app->output_plan.surfaces[1].sacnPriority, 150);
  EXPECT_TRUE(app->unsaved);
  EXPECT_FALSE(app->flash.has_value());
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(holds<EngineCommand::SetPlan>(sent[0]));

  struct Case {
    std::string typed;
    std::string flash;
  };
  for (const Case& c : {Case{"250", "priority must be 0..200"}, Case{"201", "priority must be 0..200"},
                        Case{"300", ""}, Case{"", ""}}) {
    make_app(3);
    app->handle_key(ch('r'));
    keys({BACKSPACE, BACKSPACE, BACKSPACE});
    type(c.typed);
    app->handle_key(ENTER);
    EXPECT_EQ(app->mode, EditMode{}) << c.typed;
    EXPECT_EQ(app->live_surfaces[0].sacnPriority, 100) << c.typed;
    EXPECT_FALSE(app->unsaved) << c.typed;
    EXPECT_EQ(flash_text(), c.flash) << c.typed;
    EXPECT_TRUE(drain().empty()) << c.typed;
  }

  // 0 is accepted as the lowest priority. Esc afterwards leaves it at 0 although the buffer then
  // held 7.
  make_app(3);
  keys({ch('r'), BACKSPACE, BACKSPACE, BACKSPACE, ch('0'), ENTER});
  EXPECT_EQ(app->live_surfaces[0].sacnPriority, 0);
  keys({ch('r'), BACKSPACE, ch('7'), ESC});
  EXPECT_EQ(app->live_surfaces[0].sacnPriority, 0);
}

// p, m and x each flip one field of the selected surface and send one SetPlan apiece, the last one
// equal to the app's plan. Pressing all three again returns surface 0 to what build_live_surfaces
// makes from the manifest with empty bindings.
TEST_F(TuiAppTest, ProtocolModeAndMuteTogglesReplan) {
  app->table_state.selected = 0;
  app->handle_key(ch('p'));
  EXPECT_EQ(app->live_surfaces[0].protocol, dmxshow::Protocol::Sacn);
  app->handle_key(ch('m'));
  EXPECT_EQ(app->live_surfaces[0].sacnAddressingMode, dmxshow::SacnAddressingMode::Unicast);
  app->handle_key(ch('x'));
  EXPECT_FALSE(app->live_surfaces[0].enabled);
  EXPECT_EQ(app->output_plan.surfaces[0].problem, "muted");
  EXPECT_TRUE(app->unsaved);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& c : sent) EXPECT_TRUE(holds<EngineCommand::SetPlan>(c));
  EXPECT_EQ(std::get<EngineCommand::SetPlan>(sent[2].value).plan, app->output_plan);

  keys({ch('p'), ch('m'), ch('x')});
  EXPECT_EQ(app->live_surfaces[0], vesk::build_live_surfaces(app->show_bundle.manifest, {})[0]);
  // "m" switches the addressing of an Art-Net surface too.
  app->table_state.selected = 2;
  app->handle_key(ch('m'));
  EXPECT_EQ(app->live_surfaces[2].sacnAddressingMode, dmxshow::SacnAddressingMode::Unicast);
}

// With no surfaces, selection 0 is out of range, as is 7 of 3. In both cases no edit key opens an
// editor, changes a surface or sends a command.
TEST_F(TuiAppTest, EditKeysWithoutAValidSelectionDoNothing) {
  for (std::size_t surfaces : {std::size_t{0}, std::size_t{3}}) {
    make_app(surfaces);
    app->table_state.selected = surfaces == 0 ? std::optional<std::size_t>(0) : std::optional<std::size_t>(7);
    for (char c : std::string("pmxre")) {
      app->handle_key(ch(c));
      EXPECT_EQ(app->mode, EditMode{}) << c;
    }
    app->handle_key(ENTER);
    EXPECT_EQ(app->mode, EditMode{});
    EXPECT_FALSE(app->unsaved);
    EXPECT_TRUE(drain().empty());
  }
}

// Clearing the selection while the editor is open makes Enter drop the edit. The earlier 105 stays
// and no command is sent.
TEST_F(TuiAppTest, ConfirmingAnEditAfterTheSelectionVanishedChangesNothing) {
  keys({ch('r'), BACKSPACE, ch('5'), ENTER});  // 105 would be valid
  EXPECT_EQ(app->live_surfaces[0].sacnPriority, 105);
  drain();
  keys({ch('r'), BACKSPACE, BACKSPACE, BACKSPACE, ch('5')});
  app->table_state.selected.reset();
  app->handle_key(ENTER);
  EXPECT_EQ(app->live_surfaces[0].sacnPriority, 105);
  EXPECT_TRUE(drain().empty());
}

// The picker lists the system's routing as item 0, then the interfaces, so item n+1 is interface
// n. It opens on the entry holding the bound address, or on item 0 when no interface has it. Enter
// sends one Rebind and marks the choice as picked and unsaved, but leaves the output plan
// unchanged.
TEST_F(TuiAppTest, InterfacePickerRebindsWithoutReplanning) {
  struct Case {
    std::optional<Ipv4> bind;
    std::vector<Key> moves;
    std::size_t opened_on;
    std::optional<Ipv4> chosen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, 0, std::nullopt},
      {std::nullopt, {DOWN}, 0, ip(10, 0, 0, 5)},
      {std::nullopt, {ch('j'), ch('j'), ch('j'), ch('j')}, 0, ip(192, 168, 1, 2)},  // not beyond item n
      {ip(192, 168, 1, 2), {}, 2, ip(192, 168, 1, 2)},
      {ip(192, 168, 1, 2), {UP, ch('k'), UP}, 2, std::nullopt},
      {ip(10, 9, 9, 9), {}, 0, std::nullopt},  // no entry has it: item 0
  };
  for (const Case& c : cases) {
    make_app(3, c.bind);
    const vesk::OutputPlan plan_before = app->output_plan;
    app->handle_key(ch('i'));
    EXPECT_EQ(app->mode, picker(c.opened_on));
    keys(c.moves);
    app->handle_key(ENTER);
    EXPECT_EQ(app->mode, EditMode{});
    EXPECT_EQ(app->bind_address, c.chosen);
    EXPECT_TRUE(app->picked);  // kept from now on, not followed
    EXPECT_TRUE(app->unsaved);
    EXPECT_EQ(app->output_plan, plan_before);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(holds<EngineCommand::Rebind>(sent[0]));
    EXPECT_EQ(std::get<EngineCommand::Rebind>(sent[0].value).address, c.chosen);
  }

  // Esc closes the picker without a Rebind and without marking the choice picked or unsaved.
  make_app(3, ip(10, 0, 0, 5));
  keys({ch('i'), DOWN, ESC});
  EXPECT_EQ(app->bind_address, ip(10, 0, 0, 5));
  EXPECT_FALSE(app->picked);
  EXPECT_FALSE(app->unsaved);
  EXPECT_TRUE(drain().empty());
  // After choosing the system's routing the picker opens on item 0 again.
  keys({ch('i'), UP, ENTER, ch('i')});
  EXPECT_EQ(app->mode, picker(0));
}

// Each press of +, = or - sends SetMaster, even when clamping left the level unchanged. The level
// moves in steps of 0.05 between 0 and 1, and it never changes unsaved either way.
TEST_F(TuiAppTest, MasterKeysStepAndClampAndAlwaysSend) {
  auto last_master = [&] {
    auto sent = drain();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? -1.0f : std::get<EngineCommand::SetMaster>(sent.back().value).level;
  };
  app->handle_key(ch('+'));
  EXPECT_EQ(app->settings.master, 1.0f);
  EXPECT_EQ(last_master(), 1.0f);
  app->handle_key(ch('-'));
  EXPECT_FLOAT_EQ(app->settings.master, 0.95f);
  app->handle_key(ch('='));
  EXPECT_FLOAT_EQ(last_master(), 1.0f);
  // Nineteen steps take 0.95 to 0, so the twentieth shows that the level is clamped there and not
  // carried below.
  for (int i = 0; i < 20; ++i) app->handle_key(ch('-'));
  EXPECT_EQ(app->settings.master, 0.0f);
  EXPECT_EQ(last_master(), 0.0f);
  app->handle_key(ch('-'));
  EXPECT_EQ(last_master(), 0.0f);
  EXPECT_FALSE(app->unsaved);

  app->unsaved = true;
  app->handle_key(ch('+'));
  EXPECT_TRUE(app->unsaved);
  EXPECT_FLOAT_EQ(last_master(), 0.05f);
}

/// Routes log lines into a ring for one test.
class CapturedLog {
 public:
  // The previous level is saved here and restored after detaching, so later tests keep their own
  // log level.
  CapturedLog() : previous_(vesk::log::max_level()) {
    vesk::log::set_max_level(3);
    vesk::log::Logger::instance().attach(sink);
  }
  ~CapturedLog() {
    vesk::log::Logger::instance().detach();
    vesk::log::set_max_level(previous_);
  }
  // Each line ends with a newline, so a search can match a whole line up to its end.
  std::string text() const {
    std::string out;
    for (const auto& line : sink->snapshot()) out += line.text + "\n";
    return out;
  }
  std::shared_ptr<vesk::log::LogSink> sink = std::make_shared<vesk::log::LogSink>();

 private:
  int previous_;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Muting s2 and picking eth1 (item 2) queues a SetPlan and then a Rebind. s then writes
// bindings.json as Bindings::capture of the live surfaces with that address, leaves no .part file
// behind, logs the saved path and updates the bundle's bindings.
TEST_F(TuiAppTest, SaveWritesTheLiveSurfacesAndTheBindAddress) {
  CapturedLog log;
  app->table_state.selected = 1;
  keys({ch('x'), ch('i'), DOWN, DOWN, ENTER});
  ASSERT_TRUE(app->unsaved);
  app->handle_key(ch('s'));
  EXPECT_FALSE(app->unsaved);
  EXPECT_EQ(flash_text(), "bindings saved");

  const auto expected =
      dmxshow::Bindings::capture(app->show_bundle.manifest, app->live_surfaces, "192.168.1.2");
  EXPECT_EQ(read_text(dir / "bindings.json"), dmxshow::bindings_json_text(expected));
  EXPECT_EQ(app->show_bundle.bindings, expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "bindings.json.part"));
  EXPECT_NE(log.text().find("INFO  saved " + (dir / "bindings.json").string() + "\n"), std::string::npos)
      << log.text();
  // Saving sends nothing beyond the edits' own commands.
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(holds<EngineCommand::SetPlan>(sent[0]));
  EXPECT_TRUE(holds<EngineCommand::Rebind>(sent[1]));

  // Without a bind address nothing names an interface.
  keys({ch('i'), UP, UP, ENTER, ch('s')});
  EXPECT_EQ(app->show_bundle.bindings.bindInterface, std::nullopt);
}

// An address that changed since the start (DHCP, a re-plugged adapter) is
// offered, and chosen, as it is now.
TEST_F(TuiAppTest, PickerReadsTheInterfacesAgainEachTimeItOpens) {
  // Editing listed after the app exists only shows up when the picker opens and reads it again.
  CapturedLog log;
  make_app(3, ip(10, 0, 0, 5));
  listed[0].address = ip(10, 0, 0, 77);
  app->handle_key(ch('i'));
  EXPECT_EQ(app->local_interfaces, listed);
  EXPECT_EQ(app->mode, picker(0));  // the bound address is on no interface now
  keys({DOWN, ENTER});
  EXPECT_EQ(app->bind_address, ip(10, 0, 0, 77));
  EXPECT_TRUE(app->unsaved);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(holds<EngineCommand::Rebind>(sent[0]));
  EXPECT_EQ(std::get<EngineCommand::Rebind>(sent[0].value).address, ip(10, 0, 0, 77));
  app->handle_key(ch('s'));
  EXPECT_EQ(app->show_bundle.bindings.bindInterface, "10.0.0.77");

  // The preselection follows the bound address to its place in the new list.
  listed.insert(listed.begin(), {"br0", ip(10, 0, 9, 1), ip(255, 255, 255, 0)});
  app->handle_key(ch('i'));
  EXPECT_EQ(app->mode, picker(2));
  app->handle_key(ESC);
  EXPECT_EQ(app->local_interfaces, listed);
  EXPECT_EQ(app->bind_address, ip(10, 0, 0, 77));

  // A list that cannot be read is empty, as at start: only the system's routing.
  listed.clear();
  keys({ch('i'), DOWN});
  EXPECT_EQ(app->mode, picker(0));
  app->handle_key(ENTER);
  EXPECT_EQ(app->bind_address, std::nullopt);
  EXPECT_TRUE(app->local_interfaces.empty());
}

// A directory at the temporary path makes the write fail. The edits stay unsaved, bindings.json is
// never created and the error goes to the log. Once the directory is removed, the next save
// succeeds.
TEST_F(TuiAppTest, FailedSaveKeepsTheEditsUnsavedAndSaysSo) {
  CapturedLog log;
  keys({ch('x')});
  std::filesystem::create_directory(dir / "bindings.json.part");  // the write cannot open it
  app->handle_key(ch('s'));
  EXPECT_TRUE(app->unsaved);
  EXPECT_EQ(flash_text(), "save failed (see log)");
  EXPECT_FALSE(std::filesystem::exists(dir / "bindings.json"));
  EXPECT_NE(log.text().find("ERROR could not save bindings: "), std::string::npos) << log.text();

  std::filesystem::remove(dir / "bindings.json.part");
  app->handle_key(ch('s'));
  EXPECT_FALSE(app->unsaved);
  EXPECT_EQ(flash_text(), "bindings saved");
}

// With the receiver gone every send fails, yet the keys still change the app's own surfaces and
// unsaved flag.
TEST_F(TuiAppTest, SendsToAnEndedEngineAreIgnored) {
  commands.reset();  // the engine is gone
  app->table_state.selected = 0;
  keys({ch(' '), ch('x'), ch('+'), ch('i'), DOWN, ENTER});
  EXPECT_FALSE(app->live_surfaces[0].enabled);
  EXPECT_TRUE(app->unsaved);
}

}  // namespace
