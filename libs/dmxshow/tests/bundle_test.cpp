// Opening a bundle, its checks and the library's error messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include <bundle_writer.hpp>
#include <dmxshow/bindings.hpp>
#include <dmxshow/bundle.hpp>
#include <dmxshow/surface_index.hpp>

namespace dmxshow {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The universe count matches the two slots, and each slot names a listed surface. frames.bin holds
// plain text, yet open succeeds, so open does not check the frames checksum.
const std::string MANIFEST = R"({
  "formatVersion": 1,
  "show": {"name": "Demo", "fps": 30, "frameCount": 300, "durationS": 10.0,
           "loopStartFrame": 0, "loopEndFrame": 300, "keyframeInterval": 30},
  "framesFile": "frames.bin",
  "framesChecksum": "0123456789abcdef",
  "checksumAlgo": "fnv1a64",
  "universeCount": 2,
  "universes": [{"index": 0, "surfaceId": "front", "universe": 1},
                {"index": 1, "surfaceId": "rear", "universe": 2}],
  "surfaces": [
    {"id": "front", "name": "Front", "protocol": "artnet", "targetIp": "10.0.0.7",
     "sacnAddressingMode": "multicast", "sacnPriority": 100, "universes": [1]},
    {"id": "rear", "name": "Rear", "protocol": "sacn", "targetIp": "",
     "sacnAddressingMode": "multicast", "sacnPriority": 100, "universes": [2]}
  ]
})";

/// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The EXPECT flags a `from` that is not in the text, so a case cannot silently test the
  // unchanged manifest; in that case the text comes back unchanged.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

/// A bundle directory "show.dmxshow" in a fresh temporary directory.
class BundleDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp / "show.dmxshow";
    tmp.write_file("show.dmxshow/manifest.json", MANIFEST);
    tmp.write_file("show.dmxshow/frames.bin", "not read here");
  }
  void write(std::string_view name, std::string_view text) { tmp.write_file(fs::path("show.dmxshow") / name, text); }
  // Returns "opened" on success, so a case that expected an error fails with a readable value.
  std::string open_error(const fs::path& path) {
    auto b = Bundle::open(path);
    if (b) return "opened";
    return b.error().message();
  }

  TempDir tmp;
  fs::path dir;
};

/// Runs a test body with the working directory changed, restoring it afterwards.
class WorkingDir {
 public:
  // The working directory is process-wide. The destructor restores it even when an ASSERT ends the
  // test early.
  explicit WorkingDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Without bindings.json the bindings are empty, and dir is kept as given.
TEST_F(BundleDir, OpensADirectory) {
  auto b = Bundle::open(dir);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->dir, dir);
  EXPECT_EQ(b->manifest.show.name, "Demo");
  EXPECT_EQ(b->manifest.surfaces.size(), 2u);
  EXPECT_EQ(b->bindings, Bindings{});
}

// A file inside the bundle opens its parent directory. A directory path is kept as given, trailing
// slash included, so nothing is normalized.
TEST_F(BundleDir, AFileStandsForItsDirectory) {
  struct Case {
    fs::path given;
    fs::path dir;
  };
  const Case cases[] = {
      {dir / "manifest.json", dir},
      {dir / "frames.bin", dir},
      {dir, dir},
      {dir.string() + "/", dir.string() + "/"},
  };
  for (const Case& c : cases) {
    auto b = Bundle::open(c.given);
    ASSERT_TRUE(b.has_value()) << c.given << ": " << b.error().message();
    EXPECT_EQ(b->dir, c.dir) << c.given;
  }

  WorkingDir cwd(dir);
  auto dotted = Bundle::open("./manifest.json");
  ASSERT_TRUE(dotted.has_value()) << dotted.error().message();
  // The parent of "./manifest.json" is ".", which opens. Further down, the empty path gives a
  // message that begins with a blank.
  EXPECT_EQ(dotted->dir, fs::path("."));
  // A bare file name has no directory part.
  EXPECT_EQ(open_error("manifest.json"), "manifest.json is not a .dmxshow bundle directory");
  EXPECT_EQ(open_error(""), " is not a .dmxshow bundle directory");
}

// A missing path, or one running through a regular file, is no bundle. An existing directory
// without manifest.json instead gives a read error (ENOENT, 2) naming the file it looked for.
TEST_F(BundleDir, PathsThatAreNoBundle) {
  const fs::path missing = dir / "missing.json";
  EXPECT_EQ(open_error(missing), missing.string() + " is not a .dmxshow bundle directory");
  const fs::path through_file = dir / "frames.bin" / "x";
  EXPECT_EQ(open_error(through_file), through_file.string() + " is not a .dmxshow bundle directory");
  fs::create_directory(tmp / "empty");
  EXPECT_EQ(open_error(tmp / "empty"),
            "cannot read " + (tmp / "empty" / "manifest.json").string() + ": No such file or directory (os error 2)");
  // Any directory name will do, and symbolic links are followed.
  fs::create_directory_symlink(dir, tmp / "link");
  EXPECT_EQ(open_error(tmp / "link"), "opened");
  // A link to a file stands for the directory the link lies in, not the target's.
  fs::create_symlink(dir / "manifest.json", tmp / "manifest-link");
  EXPECT_EQ(open_error(tmp / "manifest-link"),
            "cannot read " + (tmp / "manifest.json").string() + ": No such file or directory (os error 2)");
}

// The lone byte 0xE9 is not valid UTF-8, so the message shows it as U+FFFD (EF BF BD). The rest of
// the path is unchanged.
TEST_F(BundleDir, PathsPrintInvalidBytesAsReplacement) {
  const fs::path odd = tmp / "caf\xE9";
  EXPECT_EQ(open_error(odd), tmp.path().string() + "/caf\xEF\xBF\xBD is not a .dmxshow bundle directory");
}

// Invalid UTF-8 is a read error naming the file, raised before parsing. A missing field is
// reported before a wrong formatVersion, and the algorithm name compares case-sensitively.
TEST_F(BundleDir, ManifestFailures) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string message;
  };
  const Case cases[] = {
      {"not UTF-8", replaced(MANIFEST, "Demo", "D\xFFmo"), "cannot read {m}: stream did not contain valid UTF-8"},
      {"parse error", replaced(MANIFEST, R"("framesFile": "frames.bin",)", ""),
       "manifest.json is not valid: missing field `framesFile`"},
      {"missing key wins over a bad version",
       replaced(replaced(MANIFEST, R"("framesFile": "frames.bin",)", ""), R"("formatVersion": 1)", R"("formatVersion": 2)"),
       "manifest.json is not valid: missing field `framesFile`"},
      {"format version", replaced(MANIFEST, R"("formatVersion": 1)", R"("formatVersion": 2)"),
       "manifest formatVersion 2 is not supported (this player implements version 1); export the show again "
       "with a matching Vesk version"},
      {"checksum algorithm in capitals", replaced(MANIFEST, R"("fnv1a64")", R"("FNV1A64")"),
       "manifest checksumAlgo 'FNV1A64' is not supported (expected fnv1a64)"},
      {"zero fps", replaced(MANIFEST, R"("fps": 30)", R"("fps": 0)"),
       "manifest.json is inconsistent: show has no frames or a zero fps"},
      {"text after the manifest", MANIFEST + "x", ""},
  };
  for (const Case& c : cases) {
    write("manifest.json", c.manifest);
    const std::string got = open_error(dir);
    // Text after the JSON is a parse error. Only the prefix and a position are pinned here, not
    // the parser's wording.
    if (c.message.empty()) {
      EXPECT_TRUE(got.starts_with("manifest.json is not valid: ")) << c.name << ": " << got;
      EXPECT_NE(got.find(" at line "), std::string::npos) << c.name << ": " << got;
      continue;
    }
    std::string want = c.message;
    // {m} stands for the manifest's full path, which depends on the temporary directory.
    if (auto at = want.find("{m}"); at != std::string::npos) want.replace(at, 3, (dir / "manifest.json").string());
    EXPECT_EQ(got, want) << c.name;
  }
}

// Neither file is waited for nor read without end when it is no regular file.
TEST_F(BundleDir, JsonFileThatIsNoRegularFile) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& at);
    std::string error;
  };
  // A directory fails while being read, with EISDIR. A FIFO, which would block waiting for a
  // writer, and a link to /dev/zero, which never ends, are refused as not regular files; the link
  // is followed before that check.
  const Case cases[] = {
      {"manifest.json", [](const fs::path& at) { fs::create_directory(at); }, "Is a directory (os error 21)"},
      {"manifest.json", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, "not a regular file"},
      {"bindings.json", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, "not a regular file"},
      {"bindings.json", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.error);
    // remove_all clears a directory left by an earlier case. The manifest is rewritten valid, so a
    // bindings case can fail only on bindings.json.
    fs::remove_all(dir / "manifest.json");
    fs::remove_all(dir / "bindings.json");
    write("manifest.json", MANIFEST);
    fs::remove(dir / c.name);
    c.make(dir / c.name);
    EXPECT_EQ(open_error(dir), "cannot read " + (dir / c.name).string() + ": " + c.error);
  }
}

/// The consistency checks, straight on records.
TEST(CheckManifest, Consistency) {
  const auto base = [] {
    ShowManifest m;
    m.formatVersion = 1;
    m.checksumAlgo = "fnv1a64";
    m.show.fps = 30;
    m.show.frameCount = 10;
    m.universeCount = 2;
    m.universes = {UniverseSlot{0, "a", 1}, UniverseSlot{1, "b", 2}};
    m.surfaces = {SurfaceBinding{.id = "a"}, SurfaceBinding{.id = "b"}};
    return m;
  };
  struct Case {
    const char* name;
    void (*edit)(ShowManifest&);
    std::string message;  // empty: passes
  };
  // The passing cases show that a surface needs no slot, duplicate ids and an empty table are
  // allowed, and an empty slot id matches an empty surface id.
  const Case cases[] = {
      {"valid", [](ShowManifest&) {}, ""},
      {"surfaces no slot names, duplicate ids", [](ShowManifest& m) { m.surfaces.push_back(SurfaceBinding{.id = "a"}); }, ""},
      {"empty table", [](ShowManifest& m) { m.universeCount = 0; m.universes.clear(); }, ""},
      {"empty algorithm", [](ShowManifest& m) { m.checksumAlgo = ""; },
       "manifest checksumAlgo '' is not supported (expected fnv1a64)"},
      {"count against table", [](ShowManifest& m) { m.universeCount = 3; },
       "manifest.json is inconsistent: universeCount does not match the universes table"},
      {"slot order decides first", [](ShowManifest& m) { m.universes[1] = UniverseSlot{2, "nobody", 2}; },
       "manifest.json is inconsistent: universes table is not in slot order"},
      {"unknown surface", [](ShowManifest& m) { m.universes[0].surfaceId = "nobody"; },
       "manifest.json is inconsistent: a universe slot names a surface that is not in the table"},
      {"ids compare byte for byte", [](ShowManifest& m) { m.universes[0].surfaceId = "A"; },
       "manifest.json is inconsistent: a universe slot names a surface that is not in the table"},
      {"empty id names an empty id", [](ShowManifest& m) { m.universes[0].surfaceId = m.surfaces[0].id = ""; }, ""},
      {"empty id names no surface", [](ShowManifest& m) { m.universes[1].surfaceId = ""; },
       "manifest.json is inconsistent: a universe slot names a surface that is not in the table"},
      {"zero frames", [](ShowManifest& m) { m.show.frameCount = 0; },
       "manifest.json is inconsistent: show has no frames or a zero fps"},
      {"table checks come before frames", [](ShowManifest& m) { m.show.frameCount = 0; m.universeCount = 1; },
       "manifest.json is inconsistent: universeCount does not match the universes table"},
  };
  for (const Case& c : cases) {
    ShowManifest m = base();
    c.edit(m);
    auto r = check_manifest(m);
    // A passing check compares as the empty string. The "slot order decides first" case breaks
    // both order and lookup but gets the order message, and the count is checked before the
    // frames.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.message) << c.name;
  }
}

/// The parser's words for a text that ends before a value.
const std::string NO_VALUE =
    "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal";

TEST_F(BundleDir, BindingsFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: opens
  };
  const std::string path = (dir / "bindings.json").string();
  const Case cases[] = {
      {"valid", R"({"surfaces":{"front":{"enabled":false}},"bindInterface":"eth0"})", ""},
      {"empty", "", path + " is not valid: " + NO_VALUE + " at line 1, column 0"},
      {"blank", " \n", path + " is not valid: " + NO_VALUE + " at line 2, column 0"},
      {"null", "null", path + " is not valid: invalid type: null, expected struct Bindings"},
      {"empty surface id", R"({"surfaces":{"":{"enabled":1}}})",
       path + " is not valid: invalid type: integer `1`, expected a boolean at surfaces..enabled"},
      {"not UTF-8", "{\"bindInterface\":\"\xC3\"}", "cannot read " + path + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    write("bindings.json", c.text);
    auto b = Bundle::open(dir);
    if (c.message.empty()) {
      ASSERT_TRUE(b.has_value()) << c.name << ": " << b.error().message();
      EXPECT_EQ(b->bindings.bindInterface, "eth0");
      EXPECT_EQ(b->bindings.surfaces.at("front").enabled, false);
      continue;
    }
    ASSERT_FALSE(b.has_value()) << c.name;
    EXPECT_EQ(b.error().message(), c.message) << c.name;
    // Every failure here is a Parse error except invalid UTF-8, which is a read error.
    EXPECT_EQ(b.error().is<BundleError::Parse>(), std::string_view(c.name) != "not UTF-8") << c.name;
  }
  // A directory at bindings.json fails while being read, with EISDIR (21).
  fs::remove(dir / "bindings.json");
  fs::create_directory(dir / "bindings.json");
  EXPECT_EQ(open_error(dir), "cannot read " + path + ": Is a directory (os error 21)");
}

TEST_F(BundleDir, UnreadableBindings) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("bindings.json", "{}");
  ::chmod((dir / "bindings.json").c_str(), 0);
  // With mode 0 the file cannot be opened, giving EACCES (13), although its text is valid.
  EXPECT_EQ(open_error(dir),
            "cannot read " + (dir / "bindings.json").string() + ": Permission denied (os error 13)");
}

TEST(HugeFiles, ALengthNoBufferHoldsIsAReadError) {
  // Only tmpfs takes a sparse file this long; elsewhere there is nothing to test.
  std::string pattern = "/dev/shm/vesk-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path dir = pattern;
  const fs::path manifest = dir / "manifest.json";
  {
    std::FILE* f = std::fopen(manifest.c_str(), "w");
    // ftruncate to the largest off_t makes a sparse file without writing data. Open must then
    // report ENOMEM (12) as a read error.
    const bool sparse = f != nullptr && ::ftruncate(::fileno(f), std::numeric_limits<off_t>::max()) == 0;
    if (f != nullptr) std::fclose(f);
    if (!sparse) {
      fs::remove_all(dir);
      GTEST_SKIP() << "no sparse file of that length here";
    }
  }
  auto b = Bundle::open(dir);
  // The directory is removed before the assertions, so a failing ASSERT leaves nothing behind in
  // /dev/shm.
  fs::remove_all(dir);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "cannot read " + manifest.string() + ": Cannot allocate memory (os error 12)");
}

// The first element whose id equals the key exactly wins, so the second "front" is never returned.
// "rear" and "Front" miss, and an empty table gives null.
TEST(SurfaceById, FirstExactMatch) {
  const std::vector<SurfaceBinding> surfaces{
      SurfaceBinding{.id = "front", .name = "first"},
      SurfaceBinding{.id = "Rear"},
      SurfaceBinding{.id = "front", .name = "second"},
  };
  ASSERT_NE(surface_by_id(surfaces, "front"), nullptr);
  EXPECT_EQ(surface_by_id(surfaces, "front")->name, "first");
  EXPECT_EQ(surface_by_id(surfaces, "rear"), nullptr);
  EXPECT_EQ(surface_by_id(surfaces, "Front"), nullptr);
  EXPECT_EQ(surface_by_id({}, ""), nullptr);
}

// The index finds what the scan finds: the first exact match, or nothing.
TEST(SurfaceIndex, AgreesWithTheScan) {
  // The ids include repeats, two empty strings and prefixes of one another. Comparing addresses
  // checks that the index returns the first position; "fron", "b" and "\xff" are absent.
  std::vector<SurfaceBinding> surfaces;
  for (const char* id : {"front", "Rear", "", "front", "fro", "frontx", "", "Rear", "a"}) {
    surfaces.push_back(SurfaceBinding{.id = id});
  }
  const SurfaceIndex index(surfaces);
  for (const char* id : {"front", "Rear", "rear", "", "fro", "frontx", "fron", "a", "b", "\xff"}) {
    const SurfaceBinding* scanned = surface_by_id(surfaces, id);
    const std::optional<std::size_t> found = index.find(id);
    ASSERT_EQ(found.has_value(), scanned != nullptr) << id;
    if (found) {
      EXPECT_EQ(&surfaces[*found], scanned) << id;
    }
  }
  // An empty table finds nothing, not even the empty id.
  EXPECT_FALSE(SurfaceIndex(std::vector<SurfaceBinding>{}).find("").has_value());
}

/// A manifest of `surfaces` surfaces whose `slots` universe slots all name the last one.
ShowManifest wide_manifest(std::size_t surfaces, std::uint16_t slots) {
  ShowManifest m;
  m.formatVersion = 1;
  m.checksumAlgo = "fnv1a64";
  m.show.fps = 30;
  m.show.frameCount = 1;
  for (std::size_t i = 0; i < surfaces; ++i) {
    m.surfaces.push_back(SurfaceBinding{.id = "surface-" + std::to_string(i), .targetIp = "10.0.0.1"});
  }
  m.universeCount = slots;
  // Slot p has index p and universe p and names the last surface. A scan therefore walks the whole
  // surface table for each slot.
  for (std::uint16_t p = 0; p < slots; ++p) m.universes.push_back(UniverseSlot{p, m.surfaces.back().id, p});
  return m;
}

// Looking each slot's surface up by a scan of the table costs slots x surfaces
// comparisons: for a full universe table and 30,000 surfaces that is tens of seconds
// under the sanitizers. Through the index it is milliseconds, so the generous bound
// holds on a loaded machine.
TEST(LookupCost, FullTableOfALargeShow) {
  const ShowManifest m = wide_manifest(30000, 65535);
  std::vector<LiveSurface> live;
  for (const SurfaceBinding& s : m.surfaces) {
    live.push_back(LiveSurface{s.id, s.name, s.targetIp, s.universes, s.protocol, s.sacnAddressingMode, true, s.sacnPriority});
  }
  // Only the last of the 30,000 surfaces is disabled, so capture must find exactly one override.
  // The timer covers both the check and the capture.
  live.back().enabled = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(check_manifest(m).has_value());
  const Bindings captured = Bindings::capture(m, live, std::nullopt);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(captured.surfaces.size(), 1u);
  EXPECT_LT(took.count(), 5.0);
}

// ChecksumMismatch takes the manifest's value first and prints it in parentheses after the
// computed one. In these cases a JsonError appends its line and column when set, its path when
// only that is set, and nothing otherwise.
TEST(ErrorMessages, EveryVariant) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {BundleError(BundleError::NotABundleDir{"shows/x"}).message(), "shows/x is not a .dmxshow bundle directory"},
      {BundleError(BundleError::Read{"a/frames.bin", IoError::os(2)}).message(),
       "cannot read a/frames.bin: No such file or directory (os error 2)"},
      {BundleError(BundleError::Manifest{ManifestError::Inconsistent{"universes table is not in slot order"}}).message(),
       "manifest.json is inconsistent: universes table is not in slot order"},
      {BundleError(BundleError::Manifest{ManifestError::Parse{JsonError{"missing field `show`", "", 0, 0}}}).message(),
       "manifest.json is not valid: missing field `show`"},
      {BundleError(BundleError::Parse{"b/bindings.json", JsonError{"trailing characters", "", 2, 5}}).message(),
       "b/bindings.json is not valid: trailing characters at line 2, column 5"},
      {BundleError(BundleError::Frames{FramesError::Truncated{}}).message(), "frames.bin is truncated"},
      {BundleError(BundleError::FramesMismatch{"fps differs"}).message(),
       "frames.bin does not match manifest.json: fps differs"},
      {BundleError(BundleError::ChecksumMismatch{"0x12", "00000000000000ab"}).message(),
       "frames.bin checksum 00000000000000ab does not match the manifest (0x12); the bundle is corrupt or incomplete"},
      {FramesError(FramesError::Io{IoError::short_read()}).message(), "frames.bin io error: failed to fill whole buffer"},
      {FramesError(FramesError::BadMagic{}).message(), "frames.bin has a bad magic"},
      {FramesError(FramesError::MalformedRun{}).message(), "frames.bin has a malformed run"},
      {FramesError(FramesError::UnsupportedVersion{2}).message(),
       "frames.bin format version 2 is not supported (this reader implements version 1)"},
      {FramesError(FramesError::ChannelCount{256}).message(), "frames.bin declares 256 channels per universe, expected 512"},
      {FramesError(FramesError::Inconsistent{"frame_count is 0"}).message(), "frames.bin header is inconsistent: frame_count is 0"},
      {FramesError(FramesError::FrameOutOfRange{4294967295u}).message(), "frame 4294967295 is past the end of the show"},
      {JsonError{"invalid value: integer `256`, expected u8", "surfaces[0].sacnPriority", 0, 0}.message(),
       "invalid value: integer `256`, expected u8 at surfaces[0].sacnPriority"},
      {IoError::invalid_utf8().message(), "stream did not contain valid UTF-8"},
      {os_error_text(21), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace dmxshow
