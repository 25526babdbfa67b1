// Capturing live surfaces as bindings, the bindings.json text and its save.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <bundle_writer.hpp>
#include <dmxshow/bindings.hpp>
#include <dmxshow/bundle.hpp>
#include <dmxshow/json.hpp>

namespace dmxshow {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Builds a manifest surface named after its id ("front" gives "front name"), on universe 1. Fields
// not set here keep the type's defaults, and priority defaults to 100.
SurfaceBinding authored(std::string id, std::string target, std::uint8_t priority = 100) {
  SurfaceBinding s;
  s.id = std::move(id);
  s.name = s.id + " name";
  s.targetIp = std::move(target);
  s.sacnPriority = priority;
  s.universes = {1};
  return s;
}

/// The live surface a load without any override gives.
LiveSurface live_of(const SurfaceBinding& s) {
  // The true is the enabled flag. Every other field is copied from the authored surface, so
  // diff_surface finds nothing to record for the result.
  return LiveSurface{s.id, s.name, s.targetIp, s.universes, s.protocol, s.sacnAddressingMode, true, s.sacnPriority};
}

ShowManifest front_and_rear() {
  ShowManifest m;
  m.surfaces = {authored("front", "10.0.0.7"), authored("rear", "")};
  return m;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two-space indent and no trailing newline. Each surface lists only the fields that differ from
// its authored surface, and bindInterface comes after surfaces.
const std::string EXAMPLE =
    "{\n"
    "  \"surfaces\": {\n"
    "    \"front\": {\n"
    "      \"targetIp\": \"10.0.0.8\"\n"
    "    },\n"
    "    \"rear\": {\n"
    "      \"sacnPriority\": 150,\n"
    "      \"enabled\": false\n"
    "    }\n"
    "  },\n"
    "  \"bindInterface\": \"192.168.1.20\"\n"
    "}";

/// The operator's edits of the worked example: front retargeted, rear muted at priority 150.
std::vector<LiveSurface> example_live(const ShowManifest& m) {
  std::vector<LiveSurface> live{live_of(m.surfaces[0]), live_of(m.surfaces[1])};
  live[0].targetIp = "10.0.0.8";
  live[1].enabled = false;
  live[1].sacnPriority = 150;
  return live;
}

// Capture keeps only the differing fields and the non-blank egress address. The size check pins
// the exact 179 bytes. Reading the text back must give equal bindings, so writer and reader agree
// on every field.
TEST(Capture, WorkedExampleByteForByte) {
  const ShowManifest m = front_and_rear();
  const Bindings b = Bindings::capture(m, example_live(m), "192.168.1.20");
  const std::string text = bindings_json_text(b);
  EXPECT_EQ(text, EXAMPLE);
  EXPECT_EQ(text.size(), 179u);
  // What is written reads back as the same bindings.
  auto back = read_bindings_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, b);
}

// Targets compare byte for byte, so a leading blank is a change. Setting enabled to true matches
// the load default and records nothing, and name and universes are never compared.
TEST(Capture, OneSurface) {
  struct Case {
    const char* name;
    void (*edit)(LiveSurface&);
    std::optional<SurfaceOverride> expected;
  };
  const Case cases[] = {
      {"unchanged", [](LiveSurface&) {}, std::nullopt},
      {"explicitly enabled stays absent", [](LiveSurface& l) { l.enabled = true; }, std::nullopt},
      {"name and universes are not compared",
       [](LiveSurface& l) {
         l.name = "other";
         l.universes = {9};
       },
       std::nullopt},
      {"muted", [](LiveSurface& l) { l.enabled = false; }, SurfaceOverride{.enabled = false}},
      {"retargeted with blanks kept", [](LiveSurface& l) { l.targetIp = " 10.0.0.7"; },
       SurfaceOverride{.targetIp = " 10.0.0.7"}},
      {"every field",
       [](LiveSurface& l) {
         l.protocol = Protocol::Sacn;
         l.targetIp = "";
         l.sacnAddressingMode = SacnAddressingMode::Unicast;
         l.sacnPriority = 0;
         l.enabled = false;
       },
       SurfaceOverride{Protocol::Sacn, "", SacnAddressingMode::Unicast, 0, false}},
  };
  const ShowManifest m = front_and_rear();
  for (const Case& c : cases) {
    LiveSurface live = live_of(m.surfaces[0]);
    c.edit(live);
    auto diff = diff_surface(live, m.surfaces);
    if (!c.expected) {
      EXPECT_FALSE(diff.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(diff.has_value()) << c.name;
    EXPECT_EQ(diff->first, "front") << c.name;
    EXPECT_EQ(diff->second, *c.expected) << c.name;
  }
  // Ids match case-sensitively. "Front" finds no authored surface, so even a disabled live surface
  // without an authored counterpart yields no override.
  LiveSurface stranger = live_of(m.surfaces[0]);
  stranger.id = "Front";
  stranger.enabled = false;
  EXPECT_FALSE(diff_surface(stranger, m.surfaces).has_value());
}

TEST(Capture, SharedIdsCompareWithTheFirstAndTheLaterWins) {
  ShowManifest m;
  m.surfaces = {authored("s", "10.0.0.1"), authored("s", "10.0.0.2")};
  LiveSurface first = live_of(m.surfaces[0]);
  LiveSurface second = live_of(m.surfaces[1]);  // differs from the first authored surface
  const Bindings b = Bindings::capture(m, {first, second}, std::nullopt);
  ASSERT_EQ(b.surfaces.size(), 1u);
  EXPECT_EQ(b.surfaces.at("s").targetIp, "10.0.0.2");

  LiveSurface muted = live_of(m.surfaces[0]);
  muted.enabled = false;
  // The later surface here equals the first authored one and yields no override. It therefore
  // leaves the earlier muted entry in place; only a later difference replaces an entry.
  const Bindings kept = Bindings::capture(m, {muted, first}, std::nullopt);
  EXPECT_EQ(kept.surfaces.at("s"), SurfaceOverride{.enabled = false});
}

// Empty or whitespace-only egress text saves no bindInterface, including the Unicode spaces U+3000
// and U+00A0. Any other text is stored unchanged, leading blank included, so whitespace is tested
// but never trimmed.
TEST(Capture, EgressText) {
  struct Case {
    std::optional<std::string> egress;
    std::optional<std::string> saved;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\u3000\u00a0", std::nullopt},
      {" 10.0.0.1", " 10.0.0.1"},
      {"192.168.1.20", "192.168.1.20"},
  };
  const ShowManifest m = front_and_rear();
  for (const Case& c : cases) {
    const Bindings b = Bindings::capture(m, {live_of(m.surfaces[0])}, c.egress);
    EXPECT_EQ(b.bindInterface, c.saved) << c.egress.value_or("(none)");
  }
}

TEST(BindingsText, Layout) {
  struct Case {
    const char* name;
    Bindings bindings;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", {}, "{}"},
      {"only an egress", Bindings{{}, "10.0.0.1"}, "{\n  \"bindInterface\": \"10.0.0.1\"\n}"},
      {"field order and an empty override",
       Bindings{{{"a", SurfaceOverride{Protocol::Sacn, "t", SacnAddressingMode::Multicast, 7, true}}, {"b", {}}}, {}},
       "{\n  \"surfaces\": {\n    \"a\": {\n      \"protocol\": \"sacn\",\n      \"targetIp\": \"t\",\n"
       "      \"sacnAddressingMode\": \"multicast\",\n      \"sacnPriority\": 7,\n      \"enabled\": true\n"
       "    },\n    \"b\": {}\n  }\n}"},
      {"escapes, UTF-8 and byte order",
       Bindings{{{"s10", {.enabled = false}},
                 {"s2", {.enabled = false}},
                 {"Z", {.enabled = false}},
                 {"q\"b\\t\t\x01/\x7f\u00e9", {.protocol = Protocol::ArtNet}}},
                "\b\f\n\r\x1f"},
       "{\n  \"surfaces\": {\n    \"Z\": {\n      \"enabled\": false\n    },\n"
       "    \"q\\\"b\\\\t\\t\\u0001/\x7f\u00e9\": {\n      \"protocol\": \"artnet\"\n    },\n"
       "    \"s10\": {\n      \"enabled\": false\n    },\n    \"s2\": {\n      \"enabled\": false\n    }\n  },\n"
       "  \"bindInterface\": \"\\b\\f\\n\\r\\u001f\"\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bindings_json_text(c.bindings), c.text) << c.name;
    auto back = read_bindings_json(c.text);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.bindings) << c.name;
  }
}

/// An opened bundle in a temporary directory, with its manifest's two surfaces.
class SaveBindings : public ::testing::Test {
 protected:
  // The manifest uses the compact array form and lists front and rear in front_and_rear's order,
  // so example() gives EXAMPLE. The names "Front" and "Rear" are never compared. Open succeeds
  // even though no frames.bin exists.
  void SetUp() override {
    tmp.write_file("b/manifest.json", R"({"formatVersion":1,"show":["S",30,10,1,0,10,10],"framesFile":"frames.bin",
      "framesChecksum":"0","checksumAlgo":"fnv1a64","universeCount":1,"universes":[[0,"front",1]],
      "surfaces":[["front","Front","artnet","10.0.0.7","multicast",100,[1]],["rear","Rear","artnet","","multicast",100,[2]]]})");
    auto opened = Bundle::open(tmp / "b");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    bundle = std::move(*opened);
    target = tmp / "b" / "bindings.json";
    part = tmp / "b" / "bindings.json.part";
  }
  Bindings example() { return Bindings::capture(bundle.manifest, example_live(bundle.manifest), "192.168.1.20"); }

  TempDir tmp;
  Bundle bundle;
  fs::path target;
  fs::path part;
};

// The save writes the whole text to the part file and renames it over bindings.json. The 500-byte
// leftover cannot survive, because the target ends as exactly EXAMPLE's 179 bytes. Memory and a
// fresh open both see the saved value.
TEST_F(SaveBindings, WritesThroughThePartFileAndUpdatesMemory) {
  fs::create_directories(tmp / "b");
  tmp.write_file("b/bindings.json.part", std::string(500, 'x'));  // a leftover is replaced
  const Bindings b = example();
  ASSERT_TRUE(bundle.save_bindings(b).has_value());
  EXPECT_EQ(slurp(target), EXAMPLE);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(bundle.bindings, b);
  auto reopened = Bundle::open(tmp / "b");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ(reopened->bindings, b);
}

// One entry on disk equals the manifest, and the other names an id the manifest lacks. Capturing
// unchanged surfaces gives empty bindings, and the save writes "{}" rather than merging with the
// old file.
TEST_F(SaveBindings, StaleEntriesDisappear) {
  tmp.write_file("b/bindings.json",
                 R"({"surfaces":{"front":{"targetIp":"10.0.0.7","enabled":true},"ghost":{"enabled":false}}})");
  auto opened = Bundle::open(tmp / "b");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->bindings.surfaces.size(), 2u);
  const auto& m = opened->manifest;
  ASSERT_TRUE(opened->save_bindings(Bindings::capture(m, {live_of(m.surfaces[0]), live_of(m.surfaces[1])}, {})));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(opened->bindings, Bindings{});
}

// The rename replaces the link itself and leaves the linked file's text alone. The new file's mode
// follows the umask (0644 under 022), not the 0600 of the link's target.
TEST_F(SaveBindings, ReplacesALinkWithANewFile) {
  tmp.write_file("elsewhere.json", "{}");
  fs::create_symlink(tmp / "elsewhere.json", target);
  ::chmod((tmp / "elsewhere.json").c_str(), 0600);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(bundle.save_bindings(example()).has_value());
  ::umask(mask);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(tmp / "elsewhere.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SaveBindings, BeforeRenameSeesTheWholeFileAndCanRefuseIt) {
  // The hook sees the whole text under the part file's name, before the
  // target changes; what it changes through the descriptor stays, and its
  // refusal ends the save like a failed write.
  tmp.write_file("b/bindings.json", "{}");
  fs::path seen_path;
  std::string seen_text, seen_target;
  // Under umask 077 a new file would get mode 0600. The 0640 checked later can therefore only come
  // from the hook's fchmod, which the rename keeps.
  const mode_t mask = ::umask(077);
  auto r = bundle.save_bindings(example(), [&](int fd, const fs::path& path) -> std::expected<void, IoError> {
    seen_path = path;
    seen_text = slurp(path);
    seen_target = slurp(target);
    if (::fchmod(fd, 0640) != 0) return std::unexpected(IoError::os(errno));
    return {};
  });
  ::umask(mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(seen_path, part);
  EXPECT_EQ(seen_text, EXAMPLE);
  EXPECT_EQ(seen_target, "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(target), EXAMPLE);

  // A refusing hook's message is passed up unchanged. The target keeps the first save's text,
  // memory keeps the earlier bindings, and the part file is removed.
  const Bindings earlier = bundle.bindings;
  r = bundle.save_bindings(Bindings{}, [](int, const fs::path&) -> std::expected<void, IoError> {
    return std::unexpected(IoError{0, "not for this account"});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not for this account");
  EXPECT_EQ(slurp(target), EXAMPLE);
  EXPECT_EQ(bundle.bindings, earlier);
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

// A directory at the part name makes its creation fail with EISDIR. Neither the target nor memory
// changes. Messages take the form "text (os error N)".
TEST_F(SaveBindings, CreateFailureLeavesEverythingAsItWas) {
  tmp.write_file("b/bindings.json", "{\"bindInterface\": \"old\"}");
  fs::create_directory(part);  // the part file cannot be created
  const Bindings before = bundle.bindings;
  auto r = bundle.save_bindings(example());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(bundle.bindings, before);
  EXPECT_EQ(slurp(target), "{\"bindInterface\": \"old\"}");
}

// A non-empty directory at the target makes the rename fail after the part file was written. The
// part file is removed, and the directory keeps its contents.
TEST_F(SaveBindings, RenameFailureTakesThePartFileAway) {
  fs::create_directories(target / "keep");  // a non-empty directory where the file belongs
  const Bindings before = bundle.bindings;
  auto r = bundle.save_bindings(example());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_TRUE(fs::is_directory(target / "keep"));
  EXPECT_EQ(bundle.bindings, before);
}

TEST_F(SaveBindings, WriteFailureTakesThePartFileAway) {
  tmp.write_file("b/bindings.json", "{\"bindInterface\": \"old\"}");
  // A file size limit below the text's length makes the write fail part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 16;
  // With SIGXFSZ ignored, a write past the 16-byte limit fails with EFBIG (27) instead of the
  // signal ending the test process. Limit and handler are restored before any assertion can return
  // early.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = bundle.save_bindings(example());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_EQ(slurp(target), "{\"bindInterface\": \"old\"}");
  // bindings.json was written after SetUp's open, so memory still holds empty bindings, and the
  // failed save must leave them that way.
  EXPECT_EQ(bundle.bindings, Bindings{});
}

// Whatever was planted at the part file's name is taken away, never written through.
TEST_F(SaveBindings, PlantedPartFileIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    // Each plant puts something at the part name that leads to victim: a symbolic link to a file,
    // to nothing or to a directory, or a hard link sharing the file's inode.
    void (*plant)(const fs::path& part, const fs::path& victim);
    bool victim_exists;
  };
  const Case cases[] = {
      {"link to a file", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }, true},
      {"link to nothing", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }, false},
      {"second name of a file", [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); }, true},
      {"link to a directory", [](const fs::path& p, const fs::path& v) {
         fs::create_directory(v);
         fs::create_directory_symlink(v, p);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path victim = tmp / "victim";
    // Each case starts with no victim and no target, so leftovers from an earlier case cannot
    // affect the checks.
    fs::remove_all(victim);
    fs::remove(target);
    if (c.victim_exists) {
      tmp.write_file("victim", "precious");
      ::chmod(victim.c_str(), 0600);
    }
    c.plant(part, victim);
    const Bindings b = example();
    auto r = bundle.save_bindings(b);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(bundle.bindings, b);
    // Afterwards nothing is left at the part name, and the target is a regular file holding
    // EXAMPLE.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(slurp(target), EXAMPLE);
    // The victim keeps its text and mode, a linked directory stays empty, and a missing victim is
    // not created. Together these show nothing was opened through the planted name.
    if (c.victim_exists) {
      EXPECT_EQ(slurp(victim), "precious");
      struct stat st {};
      ASSERT_EQ(::stat(victim.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (fs::is_directory(victim)) {
      EXPECT_TRUE(fs::is_empty(victim));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
  }
}

// Two processes saving the same bundle at the same moment, round after round: the
// file ends with the text of a save that reported success, and no part file is left.
TEST_F(SaveBindings, ConcurrentSavesEndWithTheTextOfASuccessfulOne) {
  // Texts of some length, so that the two saves overlap in their writes.
  Bindings texts[2];
  // The targets differ only in the third octet, so both texts have equal length. Only a full
  // comparison can tell a mix of the two from either one.
  for (int who = 0; who < 2; ++who) {
    for (int i = 0; i < 2000; ++i) {
      texts[who].surfaces["surface-" + std::to_string(i)].targetIp = "10.0." + std::to_string(who) + ".1";
    }
  }
  const std::string expected[2] = {bindings_json_text(texts[0]), bindings_json_text(texts[1])};
  constexpr int ROUNDS = 150;
  int mismatches = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    fs::remove(target);
    // Both children block reading the pipe. When the parent closes the write end, both reads
    // return end-of-file together; an interrupted read is retried.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pids[2];
    for (int who = 0; who < 2; ++who) {
      pids[who] = ::fork();
      ASSERT_GE(pids[who], 0);
      // The child ends through _exit with 0 for success, so it runs neither the rest of the test
      // nor the destructors of the fixture inherited by the fork.
      if (pids[who] == 0) {
        // Both wait until the gate opens, then save at once.
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(bundle.save_bindings(texts[who]).has_value() ? 0 : 1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    bool succeeded[2];
    for (int who = 0; who < 2; ++who) {
      int status = 0;
      ASSERT_EQ(::waitpid(pids[who], &status, 0), pids[who]);
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      succeeded[who] = WEXITSTATUS(status) == 0;
    }
    const std::string text = slurp(target);
    // The final text counts only if it equals the text of a child that reported success. A
    // leftover part file is also a mismatch, and mismatches are counted so every round still runs.
    const bool from_a_success = (succeeded[0] && text == expected[0]) || (succeeded[1] && text == expected[1]);
    if (!from_a_success || fs::exists(fs::symlink_status(part))) ++mismatches;
    EXPECT_TRUE(succeeded[0] && succeeded[1]) << "round " << round;
  }
  EXPECT_EQ(mismatches, 0) << "of " << ROUNDS << " rounds";
}

TEST_F(SaveBindings, UnwritableDirectoryFailsBeforeAnyFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ::chmod((tmp / "b").c_str(), 0555);
  // Creating the part file fails with EACCES (13). The directory's mode is restored before any
  // assertion, so an early return cannot leave it unwritable.
  auto r = bundle.save_bindings(example());
  ::chmod((tmp / "b").c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(bundle.bindings, Bindings{});
}

}  // namespace
}  // namespace dmxshow
