// The frames file: checksum, verification, the open checks and record decoding.
#include <dmxshow/bundle.hpp>
#include <dmxshow/files.hpp>
#include <dmxshow/frame_source.hpp>
#include <dmxshow/frames.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bundle_writer.hpp"
#include "frame_sources.hpp"

namespace dmxshow {
namespace {

using testing::BundleDescription;
using testing::SourceKind;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of a string view into a byte vector, because the hash functions take byte
// spans rather than text.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- checksum ----

TEST(Checksum, Fnv1a64KnownValues) {
  // Hashing nothing must still give a full 16-digit lowercase value; the other two inputs pin the
  // byte loop against fixed results.
  EXPECT_EQ(checksum_text(fnv1a64(text_bytes(""))), "cbf29ce484222325");
  EXPECT_EQ(checksum_text(fnv1a64(text_bytes("a"))), "af63dc4c8601ec8c");
  EXPECT_EQ(checksum_text(fnv1a64(text_bytes("foobar"))), "85944171f73967e8");
  // Folding in pieces of any size gives the hash of the whole.
  const Bytes all = text_bytes("the quick brown fox jumps over the lazy dog, twice over");
  // Every cut from 0 to the full length is tried, including an empty first piece and an empty
  // second piece, so fnv1a64_update must continue from an earlier hash exactly as if all bytes had
  // come in one call.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    const std::uint64_t h = fnv1a64_update(fnv1a64(std::span(all).first(cut)), std::span(all).subspan(cut));
    ASSERT_EQ(h, fnv1a64(all)) << cut;
  }
  // checksum_text always pads to 16 hex digits, so a hash of 1 keeps all fifteen leading zeros.
  EXPECT_EQ(checksum_text(0x1), "0000000000000001");
}

TEST(Checksum, ComparesLowerCasedTextExactly) {
  // The hash starts with a zero byte, so the padded text can be told apart from a manifest that
  // drops leading zeros ("ab12cd34ef5678").
  const std::uint64_t hash = 0x00ab12cd34ef5678ULL;
  struct Case {
    const char* manifest;
    bool ok;
    const char* expected_shown;
  } cases[] = {
      {"00ab12cd34ef5678", true, ""},
      {"00AB12CD34EF5678", true, ""},
      {"0x00ab12cd34ef5678", false, "0x00ab12cd34ef5678"},
      {"ab12cd34ef5678", false, "ab12cd34ef5678"},  // leading zeros dropped
      {" 00ab12cd34ef5678", false, " 00ab12cd34ef5678"},
      {"00ab12cd34ef5679", false, "00ab12cd34ef5679"},
      {"", false, ""},
  };
  // check_checksum passes only when the manifest text, lowercased, equals the padded 16-digit
  // hash; a prefix, missing padding, surrounding space, one different digit or an empty text all
  // fail.
  for (const Case& c : cases) {
    auto result = check_checksum(c.manifest, hash);
    ASSERT_EQ(result.has_value(), c.ok) << c.manifest;
    if (c.ok) continue;
    // On failure the error keeps the lowercased manifest text in expected and the formatted hash
    // in actual.
    const auto* mismatch = result.error().get_if<BundleError::ChecksumMismatch>();
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->expected, c.expected_shown);
    EXPECT_EQ(mismatch->actual, "00ab12cd34ef5678");
  }
  // The message puts the computed hash first and the manifest text after it, lowercased, so
  // "0X00AB..." is shown as "0x00ab...".
  EXPECT_EQ(check_checksum("0X00AB12CD34EF5678", hash).error().message(),
            "frames.bin checksum 00ab12cd34ef5678 does not match the manifest (0x00ab12cd34ef5678); "
            "the bundle is corrupt or incomplete");
}

// ---- read_frames and verify_frames ----

/// A show of several MiB whose keyframes do not compress, so verification takes many reads.
BundleDescription big_show() {
  // Every frame is a keyframe, so the file size grows with the count of runs in each frame.
  BundleDescription desc = BundleDescription::simple(100, 0);
  desc.keyframe_every = 1;
  for (std::uint32_t f = 0; f < 32; ++f) {
    desc.frames.push_back(testing::make_frame(100, [f](std::uint16_t u, std::uint16_t c) {
      // Adjacent channels always differ (a step of 7 modulo 251, with the parity bit changing), so
      // each keyframe holds runs of one: about 100 × 512 × 2 ≈ 102 KB per frame, or roughly 3.3 MB
      // over 32 frames.
      return static_cast<std::uint8_t>((c * 7 + u * 3 + f) % 251 + (c & 1));
    }));
  }
  return desc;
}

TEST(VerifyFrames, GoodFilesPassBothWays) {
  TempDir tmp;
  // A tiny show and the multi-MiB one are both run, so verification is covered in a single read
  // and across many buffered reads.
  for (const BundleDescription& desc : {BundleDescription::simple(2, 20), big_show()}) {
    auto written = testing::write_bundle(tmp / "show", desc);
    const Bundle bundle = testing::bundle_of(written);
    // read_frames returns the checked file contents and verify_frames only checks them; both must
    // succeed on the same file.
    auto bytes = bundle.read_frames();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(*bytes, written.frames.bytes);
    auto verified = bundle.verify_frames();
    EXPECT_TRUE(verified.has_value()) << verified.error().message();
  }
  // Keeps the premise true: if the encoded big show ever fit in three IO buffers, verification
  // would no longer span many reads.
  EXPECT_GT(testing::encode_frames(big_show()).bytes.size(), 3u * frames_format::IO_BUFFER_SIZE);
}

TEST(VerifyFrames, ChecksumInUpperCaseVerifies) {
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(1, 5);
  // Upper-casing the stored checksum must not matter, because the comparison lowercases the
  // manifest text first.
  desc.edit_manifest = [](ShowManifest& m) {
    for (char& c : m.framesChecksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const Bundle bundle = testing::bundle_of(testing::write_bundle(tmp / "show", desc));
  EXPECT_TRUE(bundle.read_frames().has_value());
  EXPECT_TRUE(bundle.verify_frames().has_value());
}

TEST(VerifyFrames, DamageIsReportedByBothWays) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(BundleDescription&)> damage;
  } cases[] = {
      {"flipped byte in a record", [](BundleDescription& s) { s.tamper.flip_bytes = {100}; }},
      {"flipped byte in the last MiB", [](BundleDescription& s) { s.tamper.flip_bytes = {3 * 1024 * 1024 + 5}; }},
      {"truncated", [](BundleDescription& s) { s.tamper.truncate_to = 1024 * 1024; }},
  };
  for (const Case& c : cases) {
    BundleDescription desc = big_show();
    // The checksum is taken before the raw edits, so the manifest describes the undamaged file and
    // each edit must be found by hashing.
    desc.tamper.checksum_before_raw_edits = true;
    c.damage(desc);
    auto written = testing::write_bundle(tmp / "show", desc);
    // The hash the readers report is the one of the damaged bytes as they sit on disk, not the
    // hash the manifest records.
    const std::string actual = testing::checksum_hex(written.frames.bytes);
    const std::string message = "frames.bin checksum " + actual + " does not match the manifest (" +
                                written.manifest.framesChecksum + "); the bundle is corrupt or incomplete";
    const Bundle bundle = testing::bundle_of(written);
    auto read = bundle.read_frames();
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message(), message) << c.name;
    auto verified = bundle.verify_frames();
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().message(), message) << c.name;
  }
}

/// What each way of opening the frames file says about it: a message, or "" for success.
std::vector<std::string> open_every_way(const Bundle& bundle) {
  // A success maps to "" and a failure to its message, so the four outcomes can be compared as one
  // vector.
  auto said = [](const auto& result) { return result ? std::string() : result.error().message(); };
  const std::filesystem::path path = frames_path(bundle);
  // The plain file reader's message gets the same "cannot read {path}: " prefix, so all four ways
  // must give the same text for the same bad name.
  auto bytes = read_file_bytes(path);
  return {said(bundle.read_frames()), said(bundle.verify_frames()), said(StreamingFrameSource::open(bundle)),
          bytes ? std::string() : "cannot read " + path_text(path) + ": " + bytes.error().message()};
}

TEST(FramesFile, OnlyARegularFileIsRead) {
  TempDir tmp;
  auto written = testing::write_bundle(tmp / "show", BundleDescription::simple(1, 3));
  std::filesystem::create_directory(tmp / "show" / "dir.bin");
  ASSERT_EQ(::mkfifo((tmp / "show" / "pipe.bin").c_str(), 0600), 0);
  // The embedded NUL after "frames.bin" is kept by the explicit length of 15; because that prefix
  // names a real file, cutting the name at the NUL would open it, and the expected error shows the
  // whole name is refused instead.
  const std::string nul_name("frames.bin\0.old", 15);  // frames.bin itself exists
  struct Case {
    std::string frames_file;
    std::string error;  // after "cannot read {path}: "
  } cases[] = {
      {"missing.bin", "No such file or directory (os error 2)"},
      {"dir.bin", "Is a directory (os error 21)"},
      {"pipe.bin", "not a regular file"},  // and no wait for a writer
      {"/dev/zero", "not a regular file"},   // and no endless read
      {nul_name, "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    // A fresh bundle for each case, with only the manifest's frames file name changed.
    Bundle bundle = testing::bundle_of(written);
    bundle.manifest.framesFile = c.frames_file;
    const std::string message = "cannot read " + path_text(frames_path(bundle)) + ": " + c.error;
    EXPECT_EQ(open_every_way(bundle), std::vector<std::string>(4, message)) << c.frames_file;
    // The kind of failure, not only its text, must be BundleError::Read.
    EXPECT_TRUE(bundle.read_frames().error().is<BundleError::Read>()) << c.frames_file;
  }
}

TEST(FramesFile, NamedRelativelyAbsolutelyOrThroughALink) {
  TempDir tmp;
  auto written = testing::write_bundle(tmp / "show", BundleDescription::simple(1, 3));
  std::filesystem::create_directory(tmp / "show" / "sub");
  std::filesystem::copy_file(written.frames_path(), tmp / "show" / "sub" / "f.bin");
  // After the move, frames.bin no longer exists, so every success below has to come from the name
  // under test.
  std::filesystem::rename(written.frames_path(), tmp / "elsewhere.bin");
  std::filesystem::create_symlink(tmp / "elsewhere.bin", tmp / "show" / "link.bin");
  // An absolute path, a path taken relative to the bundle directory, and a symlink whose target
  // lies outside the bundle.
  for (const std::string& name : {(tmp / "elsewhere.bin").string(), std::string("sub/f.bin"), std::string("link.bin")}) {
    Bundle bundle = testing::bundle_of(written);
    bundle.manifest.framesFile = name;
    // Four empty strings: every way of opening succeeds.
    EXPECT_EQ(open_every_way(bundle), std::vector<std::string>(4)) << name;
  }
}

// ---- the test bundle writer against the real reader ----

TEST(BundleWriter, WrittenBundleOpensVerifiesAndPlays) {
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(3, 12);
  // The quotes in the name must survive the writer's JSON escaping for the manifests to compare
  // equal.
  desc.name = "Writer \"check\"";
  desc.surfaces.push_back(SurfaceBinding{"s2", "Surface 2", Protocol::Sacn, "", SacnAddressingMode::Unicast, 7, {}});
  desc.universes[2].surfaceId = "s2";
  // The bindings disable s2 and set an interface; the checks below show the reader keeps both.
  desc.bindings_json = R"({"surfaces": {"s2": {"enabled": false}}, "bindInterface": "127.0.0.1"})";
  auto written = testing::write_bundle(tmp / "a.dmxshow", desc);
  auto bundle = Bundle::open(written.dir);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(bundle->manifest, written.manifest);
  EXPECT_EQ(bundle->manifest.show.frameCount, 12u);
  EXPECT_EQ(bundle->manifest.universeCount, 3);
  EXPECT_EQ(bundle->bindings.bindInterface, "127.0.0.1");
  EXPECT_EQ(bundle->bindings.surfaces.at("s2").enabled, false);
  auto bytes = bundle->read_frames();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // from_bytes takes the already verified bytes; seek(f) gives the decoded channels of frame f,
  // which must match the description frame for frame.
  auto source = MemoryFrameSource::from_bytes(std::move(*bytes), *bundle);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  for (std::uint32_t f = 0; f < 12; ++f) {
    auto view = source->seek(f);
    ASSERT_TRUE(view.has_value());
    ASSERT_TRUE(std::equal(view->begin(), view->end(), desc.frames[f].begin(), desc.frames[f].end())) << f;
  }
}

TEST(BundleWriter, ManifestOverridesReachTheReader) {
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(1, 4);
  // A fixed checksum text replaces the computed one; open still succeeds, and only verify_frames
  // finds the mismatch.
  desc.checksum_text = "0000000000000000";
  auto written = testing::write_bundle(tmp / "a", desc);
  EXPECT_TRUE(Bundle::open(written.dir)->verify_frames().error().is<BundleError::ChecksumMismatch>());

  // Dropping the override brings back the computed checksum, so each later bundle fails only on
  // its own manifest change.
  desc.checksum_text.reset();
  desc.edit_manifest = [](ShowManifest& m) { m.formatVersion = 2; };
  // An unknown format version is refused at open, as a manifest error.
  EXPECT_TRUE(Bundle::open(testing::write_bundle(tmp / "b", desc).dir).error().is<BundleError::Manifest>());

  // Text that does not parse is also a manifest error, not a read error.
  desc.manifest_text = "{";
  EXPECT_TRUE(Bundle::open(testing::write_bundle(tmp / "c", desc).dir).error().is<BundleError::Manifest>());
}

// ---- open checks, in their order, for both sources ----

void put_u64_at(Bytes& b, std::size_t at, std::uint64_t v) {
  // Writes v little-endian, lowest byte first, over the 8 bytes starting at at; the caller must
  // make sure they exist.
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// One change to the default 2-universe, 10-frame description, and the exact message opening must
// give.
struct OpenCase {
  const char* name;
  std::function<void(BundleDescription&)> change;
  const char* message;  // empty: opens
};

// Cases named "X before Y" make two faults at once and expect the message of the first check;
// together they fix magic before version, version before channels, channels before frame count,
// the loop range before the trailer magic, the loop-start keyframe before any manifest comparison,
// and universe count and frame count before fps.
const std::vector<OpenCase>& open_cases() {
  static const std::vector<OpenCase> cases = {
      {"valid, loop over the whole show", [](BundleDescription&) {}, ""},
      {"valid, loop inside the show",
       [](BundleDescription& s) {
         s.loop_start = 3;
         s.loop_end = 7;
       },
       ""},
      {"55 bytes", [](BundleDescription& s) { s.tamper.truncate_to = 55; }, "frames.bin is truncated"},
      {"56 bytes with the index at 40",
       [](BundleDescription& s) {
         // Keeps the first 40 bytes and the 16-byte trailer, 56 bytes in all, and points the
         // trailer's index offset at 40, the trailer's own start, so no room is left for the
         // index.
         s.tamper.edit = [](Bytes& b, const auto&) {
           Bytes trailer(b.end() - 16, b.end());
           b.resize(40);
           b.insert(b.end(), trailer.begin(), trailer.end());
           put_u64_at(b, 40, 40);
         };
       },
       "frames.bin is truncated"},
      {"header magic", [](BundleDescription& s) { s.tamper.magic = "VESKDMX2"; }, "frames.bin has a bad magic"},
      {"header magic before version",
       [](BundleDescription& s) {
         // A magic that differs only in the case of one letter is still a bad magic, and it is
         // reported ahead of the bad version.
         s.tamper.magic = "vESKDMX1";
         s.tamper.version = 2;
       },
       "frames.bin has a bad magic"},
      {"version 2", [](BundleDescription& s) { s.tamper.version = 2; },
       "frames.bin format version 2 is not supported (this reader implements version 1)"},
      {"version before channels",
       [](BundleDescription& s) {
         s.tamper.version = 0;
         s.tamper.channels = 256;
       },
       "frames.bin format version 0 is not supported (this reader implements version 1)"},
      {"256 channels", [](BundleDescription& s) { s.tamper.channels = 256; },
       "frames.bin declares 256 channels per universe, expected 512"},
      {"channels before frame count",
       [](BundleDescription& s) {
         s.tamper.channels = 513;
         s.tamper.frame_count = 0;
       },
       "frames.bin declares 513 channels per universe, expected 512"},
      {"frame count 0", [](BundleDescription& s) { s.tamper.frame_count = 0; },
       "frames.bin header is inconsistent: frame_count is 0"},
      {"loop end past the frame count", [](BundleDescription& s) { s.tamper.loop_end = 11; },
       "frames.bin header is inconsistent: loop range is outside the show"},
      {"loop start equal to loop end",
       [](BundleDescription& s) {
         s.tamper.loop_start = 4;
         s.tamper.loop_end = 4;
       },
       "frames.bin header is inconsistent: loop range is outside the show"},
      {"loop range before trailer",
       [](BundleDescription& s) {
         s.tamper.loop_end = 0;
         s.tamper.trailer_magic = "XXXXXXXX";
       },
       "frames.bin header is inconsistent: loop range is outside the show"},
      {"trailer magic", [](BundleDescription& s) { s.tamper.trailer_magic = "VESKDMX0"; }, "frames.bin has a bad magic"},
      {"index offset 39", [](BundleDescription& s) { s.tamper.index_offset = 39; }, "frames.bin is truncated"},
      {"index count reaching into the trailer",
       [](BundleDescription& s) {
         // Sets the index offset so that only 3 bytes lie between it and the trailer, too few for
         // what the index declares.
         s.tamper.edit = [](Bytes& b, const auto&) { put_u64_at(b, b.size() - 16, b.size() - 16 - 3); };
       },
       "frames.bin is truncated"},
      {"index offset past the file", [](BundleDescription& s) { s.tamper.index_offset = ~std::uint64_t{0}; },
       "frames.bin is truncated"},
      {"index entries reaching into the trailer", [](BundleDescription& s) { s.tamper.index_count = 3; },
       "frames.bin is truncated"},
      {"huge index count", [](BundleDescription& s) { s.tamper.index_count = 0xFFFFFFFFu; }, "frames.bin is truncated"},
      {"no entry for the loop start",
       [](BundleDescription& s) { s.tamper.edit_index = [](std::vector<KeyframeEntry>& i) { i.erase(i.begin()); }; },
       "frames.bin header is inconsistent: loop start frame is not a keyframe"},
      {"loop start entry checked before the manifest",
       [](BundleDescription& s) {
         // With an empty index and a changed fps, the keyframe error wins, so the index is checked
         // before the header is held against the manifest.
         s.tamper.edit_index = [](std::vector<KeyframeEntry>& i) { i.clear(); };
         s.tamper.fps = 25;
       },
       "frames.bin header is inconsistent: loop start frame is not a keyframe"},
      {"fps", [](BundleDescription& s) { s.tamper.fps = 25; }, "frames.bin does not match manifest.json: fps differs"},
      {"universe count before fps",
       [](BundleDescription& s) {
         s.tamper.fps = 25;
         s.tamper.universe_count = 3;
       },
       "frames.bin does not match manifest.json: universe count differs"},
      {"frame count",
       [](BundleDescription& s) {
         s.tamper.frame_count = 11;
         s.tamper.fps = 25;
       },
       "frames.bin does not match manifest.json: frame count differs"},
      {"loop start", [](BundleDescription& s) { s.edit_manifest = [](ShowManifest& m) { m.show.loopStartFrame = 1; }; },
       "frames.bin does not match manifest.json: loop range differs"},
      {"loop end", [](BundleDescription& s) { s.tamper.loop_end = 9; },
       "frames.bin does not match manifest.json: loop range differs"},
  };
  return cases;
}

// Parameterised over SourceKind, so every open check runs against both the in-memory source and
// the streaming one.
class OpenChecks : public ::testing::TestWithParam<SourceKind> {};

TEST_P(OpenChecks, EachCheckInItsOrder) {
  TempDir tmp;
  for (const OpenCase& c : open_cases()) {
    // Each case starts from a fresh description and writes it over the same tmp/show directory.
    BundleDescription desc = BundleDescription::simple(2, 10);
    c.change(desc);
    auto written = testing::write_bundle(tmp / "show", desc);
    auto source = testing::open_frame_source(GetParam(), testing::bundle_of(written));
    // An empty expected message means the case must open.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(source.has_value()) << c.name << ": " << source.error().message();
    } else {
      ASSERT_FALSE(source.has_value()) << c.name;
      EXPECT_EQ(source.error().message(), c.message) << c.name;
    }
  }
}

TEST_P(OpenChecks, OpenedSourceReportsTheHeader) {
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(3, 25);
  desc.fps = 40;
  desc.loop_start = 10;
  desc.loop_end = 20;
  // The opener never checks the keyframe interval, so 777 must come back unchanged.
  desc.tamper.keyframe_interval = 777;  // copied, never checked
  auto source = testing::open_frame_source(GetParam(), testing::bundle_of(testing::write_bundle(tmp / "s", desc)));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  // The header comes back as written: 25 frames, a loop from 10 to 20, interval 777, 40 fps and 3
  // universes.
  EXPECT_EQ((*source)->info(), (FramesInfo{25, 10, 20, 777, 1, 40, 3}));
  // Before any seek, current() holds universes × 512 channels, every one zero.
  EXPECT_EQ((*source)->current().size(), 3u * 512);
  for (std::uint8_t v : (*source)->current()) ASSERT_EQ(v, 0);
}

// The name generator turns each SourceKind into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(BothSources, OpenChecks, ::testing::Values(SourceKind::Memory, SourceKind::Streaming),
                         [](const auto& p) { return testing::source_kind_name(p.param); });

TEST(OpenChecks, FileErrorsFromBytesWrapLikeFramesErrors) {
  // The in-memory open reports a file check as BundleError::Frames, which reads as the FramesError.
  TempDir tmp;
  BundleDescription desc = BundleDescription::simple(1, 4);
  desc.tamper.version = 3;
  auto written = testing::write_bundle(tmp / "show", desc);
  // from_bytes runs the file checks on bytes that are already in memory, so the unsupported
  // version is caught here.
  auto source = MemoryFrameSource::from_bytes(written.frames.bytes, testing::bundle_of(written));
  ASSERT_FALSE(source.has_value());
  const auto* frames = source.error().get_if<BundleError::Frames>();
  ASSERT_NE(frames, nullptr);
  // The inner FramesError keeps the declared version, 3.
  const auto* version = frames->error.get_if<FramesError::UnsupportedVersion>();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->version, 3);
}

// ---- decode_frame_record ----

struct DecodeCase {
  const char* name;
  std::uint16_t universes;
  Bytes payload;
  enum { Ok, Truncated, Malformed } result;
};

// A keyframe payload is the kind byte 0 followed by one (count, value) pair per run; each
// universe's runs must add up to exactly 512.
Bytes keyframe_of_runs(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> runs) {
  Bytes b{0};
  for (auto [count, value] : runs) {
    b.push_back(count);
    b.push_back(value);
  }
  return b;
}

TEST(DecodeFrameRecord, ChecksEveryField) {
  // Keyframes must end every universe at 512 (255+255+2 passes, 511+2 or a run of 0 is malformed),
  // and any bytes after the last universe are ignored. Deltas are kind 1, a u16 block count, then
  // per block a u16 slot and a u16 span count, and per span a u16 start, a count byte and the
  // values. Cut headers are truncated, while spans past channel 512 or with missing values are
  // malformed, even for a slot with no universe in the buffer.
  const DecodeCase cases[] = {
      {"empty", 1, {}, DecodeCase::Truncated},
      {"kind 2", 1, {2, 0, 0}, DecodeCase::Malformed},
      {"kind 255", 0, {255}, DecodeCase::Malformed},
      {"keyframe, no universes", 0, {0}, DecodeCase::Ok},
      {"delta, no universes", 0, {1, 1, 0, 0, 0, 1, 0, 5, 0, 1, 9}, DecodeCase::Ok},
      {"keyframe 255+255+2", 1, keyframe_of_runs({{255, 1}, {255, 2}, {2, 3}}), DecodeCase::Ok},
      {"keyframe, bytes after the last universe", 1, keyframe_of_runs({{255, 1}, {255, 2}, {2, 3}, {9, 9}}),
       DecodeCase::Ok},
      {"keyframe 511 then a run of 2", 1, keyframe_of_runs({{255, 1}, {255, 2}, {1, 3}, {2, 4}}),
       DecodeCase::Malformed},
      {"keyframe ends after 511", 1, keyframe_of_runs({{255, 1}, {255, 2}, {1, 3}}), DecodeCase::Truncated},
      {"keyframe ends inside a run pair", 1, {0, 255, 1, 255, 2, 2}, DecodeCase::Truncated},
      {"keyframe run of 0", 1, keyframe_of_runs({{0, 1}, {255, 1}, {255, 2}, {2, 3}}), DecodeCase::Malformed},
      {"keyframe second universe missing", 2, keyframe_of_runs({{255, 1}, {255, 2}, {2, 3}}),
       DecodeCase::Truncated},
      {"delta of 1 byte", 1, {1}, DecodeCase::Truncated},
      {"delta of 2 bytes", 1, {1, 0}, DecodeCase::Truncated},
      {"delta without blocks", 1, {1, 0, 0}, DecodeCase::Ok},
      {"delta, bytes after the last block", 1, {1, 0, 0, 7, 7, 7}, DecodeCase::Ok},
      {"delta block header cut", 1, {1, 1, 0, 0, 0, 1}, DecodeCase::Truncated},
      {"delta span header cut", 1, {1, 1, 0, 0, 0, 1, 0, 0, 0}, DecodeCase::Truncated},
      {"delta span 510+2", 1, {1, 1, 0, 0, 0, 1, 0, 0xFE, 0x01, 2, 7, 8}, DecodeCase::Ok},
      {"delta span 511+2", 1, {1, 1, 0, 0, 0, 1, 0, 0xFF, 0x01, 2, 7, 8}, DecodeCase::Malformed},
      {"delta span 512+0", 1, {1, 1, 0, 0, 0, 1, 0, 0x00, 0x02, 0}, DecodeCase::Ok},
      {"delta span values cut", 1, {1, 1, 0, 0, 0, 1, 0, 0, 0, 3, 7, 8}, DecodeCase::Malformed},
      {"delta block for slot U, valid", 1, {1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 9}, DecodeCase::Ok},
      {"delta block for slot U, malformed span", 1, {1, 1, 0, 1, 0, 1, 0, 0xFF, 0x01, 2, 7, 8},
       DecodeCase::Malformed},
      {"delta block for slot 65535, cut span", 1, {1, 1, 0, 0xFF, 0xFF, 1, 0, 0, 0, 4, 1}, DecodeCase::Malformed},
  };
  for (const DecodeCase& c : cases) {
    // One zeroed 512-channel block per universe, back to back.
    Bytes universes(std::size_t{c.universes} * 512, 0);
    auto result = decode_frame_record(c.payload, universes);
    switch (c.result) {
      case DecodeCase::Ok:
        EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
        break;
      case DecodeCase::Truncated:
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), "frames.bin is truncated") << c.name;
        break;
      case DecodeCase::Malformed:
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), "frames.bin has a malformed run") << c.name;
        break;
    }
  }
}

TEST(DecodeFrameRecord, KeyframeSetsEveryChannelAndDeltasPatchInOrder) {
  // Filled with 0xAA, so any channel the keyframe fails to set would still show 0xAA.
  Bytes universes(2 * 512, 0xAA);
  // Universe 0: 10 x 1, 502 x 2 ; universe 1: 255 x 3, 255 x 4, 2 x 5.
  ASSERT_TRUE(
      decode_frame_record(keyframe_of_runs({{10, 1}, {255, 2}, {247, 2}, {255, 3}, {255, 4}, {2, 5}}), universes));
  EXPECT_EQ(universes[0], 1);
  EXPECT_EQ(universes[9], 1);
  EXPECT_EQ(universes[10], 2);
  EXPECT_EQ(universes[511], 2);
  EXPECT_EQ(universes[512], 3);
  EXPECT_EQ(universes[512 + 255], 4);
  EXPECT_EQ(universes[1023], 5);

  // Two blocks: universe 1 channels 0-2 = 7,8,9 then channel 1 = 42 (later wins); universe 0 channel 511 = 6.
  const Bytes delta{1, 2, 0,                                   // kind, 2 blocks
                    1, 0, 2, 0, 0, 0, 3, 7, 8, 9, 1, 0, 1, 42,  // slot 1, 2 spans
                    0, 0, 1, 0, 0xFF, 0x01, 1, 6};              // slot 0, 1 span
  // Spans are applied in order, so 42 overwrites the 8 that the first span put in index 513; the
  // slot 0 span starts at 0x01FF, channel 511.
  ASSERT_TRUE(decode_frame_record(delta, universes));
  EXPECT_EQ(universes[511], 6);
  EXPECT_EQ(universes[510], 2);  // untouched channels keep the frame before
  EXPECT_EQ(universes[512], 7);
  EXPECT_EQ(universes[513], 42);
  EXPECT_EQ(universes[514], 9);
  // Channel 3 of universe 1 lies outside both spans and keeps the keyframe's 3.
  EXPECT_EQ(universes[515], 3);
}

TEST(DecodeFrameRecord, WriterPayloadsRoundTrip) {
  const testing::Frame a = testing::make_frame(3, [](std::uint16_t u, std::uint16_t c) {
    return static_cast<std::uint8_t>(c % 7 == 0 ? u + c : 0);
  });
  // b equals a up to channel 300 and differs on every channel above it, so the delta holds both
  // unchanged and changed stretches.
  const testing::Frame b = testing::make_frame(3, [](std::uint16_t u, std::uint16_t c) {
    return static_cast<std::uint8_t>(c > 300 ? 255 - u : c % 7 == 0 ? u + c : 0);
  });
  // Filled with 0x55, so the keyframe must overwrite every channel to equal a.
  Bytes universes(3 * 512, 0x55);
  ASSERT_TRUE(decode_frame_record(testing::keyframe_payload(a, 3), universes));
  EXPECT_EQ(universes, a);
  // The delta is applied on top of the decoded a and must give b exactly.
  ASSERT_TRUE(decode_frame_record(testing::delta_payload(a, b, 3), universes));
  EXPECT_EQ(universes, b);
}

}  // namespace
}  // namespace dmxshow
