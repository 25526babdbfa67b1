/*
 * Checks the logging layer: the fixed line format with five-wide level names, that records above
 * the level limit are dropped before their arguments are formatted, the sink ring that keeps the
 * newest LOG_SINK_LINES lines, the switch between stderr and an attached sink, escaping of control
 * characters so a record stays one line, whole-line writes under threads, and AppError's cause
 * chain. LoggerTest sets the limit to 3 before each test, which passes Warn and Info and drops
 * Debug and Trace. After each test it detaches any sink and sets the limit to 0, so no test's sink
 * or limit leaks into the next. StderrCapture swaps file descriptor 2 for a temporary file so that
 * stderr lines can be read back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_error.hpp"
#include "log.hpp"

namespace vesk::log {
namespace {

// Counts how often it is formatted, to show that filtered records cost nothing.
struct Counted {
  // Static because the formatter specialisation gets only a const reference and still has to count
  // its calls; the test that reads the count sets it to 0 first.
  static inline int formats = 0;
};

}  // namespace
}  // namespace vesk::log

// Reuses the string_view formatter to print a fixed word while bumping the counter, so any nonzero
// count proves the log macro formatted its arguments.
template <>
struct fmt::formatter<vesk::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const vesk::log::Counted&, fmt::format_context& ctx) const {
    ++vesk::log::Counted::formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace vesk::log {
namespace {

/// Redirects stderr into a temporary file for the lifetime of the object.
class StderrCapture {
 public:
  // Flushes before the swap so stdio text buffered earlier reaches the real stderr and not the
  // file; saved_ holds a duplicate of the original descriptor for restore().
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  // Restores first so descriptor 2 is back on the original stderr before the file closes;
  // restore() does nothing if text() already ran.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture before reading, so the returned text is final and any later line goes to the
  // real stderr.
  std::string text() {
    restore();
    std::string out;
    // After writing, the position is at the end of the file; rewinding lets the loop read
    // everything captured.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // saved_ of -1 marks the capture as already restored, so the destructor after text() does not
  // dup2 a closed descriptor; the flush pushes pending stderr text into the file before switching
  // back.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_max_level(3); }
  void TearDown() override {
    Logger::instance().detach();
    set_max_level(0);
  }
};

// format_line takes the broken-down time directly, so the test fixes 07:05:09 and needs no clock;
// the level column is five wide, so WARN and INFO get a trailing space and every message starts at
// the same column.
TEST(LogFormat, LevelNamesArePaddedToFive) {
  std::tm t{};
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  struct Case {
    Level level;
    const char* line;
  } cases[] = {
      {Level::Error, "07:05:09 ERROR msg"}, {Level::Warn, "07:05:09 WARN  msg"},
      {Level::Info, "07:05:09 INFO  msg"},  {Level::Debug, "07:05:09 DEBUG msg"},
      {Level::Trace, "07:05:09 TRACE msg"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.level, t, "msg"), c.line);
}

// At limit 3 both calls return before formatting, so the count stays 0 and the sink is empty; at
// limit 5 the trace call formats its argument exactly once and stores level 5.
TEST_F(LoggerTest, FilteredRecordsAreNeverFormatted) {
  Counted::formats = 0;
  auto sink = std::make_shared<LogSink>();
  Logger::instance().attach(sink);
  LOG_DEBUG(TARGET_MAIN, "{}", Counted{});
  LOG_TRACE(TARGET_ENGINE, "{}", Counted{});
  EXPECT_EQ(Counted::formats, 0);
  EXPECT_TRUE(sink->snapshot().empty());

  set_max_level(5);
  LOG_TRACE(TARGET_ENGINE, "{}", Counted{});
  EXPECT_EQ(Counted::formats, 1);
  ASSERT_EQ(sink->snapshot().size(), 1u);
  EXPECT_EQ(sink->snapshot()[0].level, 5);
}

TEST_F(LoggerTest, RingKeepsTheNewest200Lines) {
  auto sink = std::make_shared<LogSink>();
  Logger::instance().attach(sink);
  for (int i = 1; i <= 201; ++i) LOG_INFO(TARGET_MAIN, "line {}", i);
  auto lines = sink->snapshot();
  ASSERT_EQ(lines.size(), LOG_SINK_LINES);
  EXPECT_TRUE(lines.front().text.ends_with(" INFO  line 2"));
  EXPECT_TRUE(lines.back().text.ends_with(" INFO  line 201"));

  auto newest = sink->newest(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_TRUE(newest[0].text.ends_with(" INFO  line 200"));
  EXPECT_TRUE(newest[1].text.ends_with(" INFO  line 201"));
  EXPECT_EQ(sink->newest(500).size(), LOG_SINK_LINES);
}

// Only lines logged while no sink is attached reach stderr; the one logged while attached goes
// only to the sink, so the regex over the whole capture expects exactly two lines.
TEST_F(LoggerTest, LinesGoToStderrUnlessASinkIsAttached) {
  auto sink = std::make_shared<LogSink>();
  StderrCapture capture;
  LOG_WARN(TARGET_MAIN, "before");
  Logger::instance().attach(sink);
  LOG_WARN(TARGET_MAIN, "inside");
  Logger::instance().detach();
  LOG_ERROR(TARGET_MAIN, "after");
  std::string err = capture.text();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d\d:\d\d:\d\d WARN  before\n)"
                                               R"(\d\d:\d\d:\d\d ERROR after\n)")))
      << err;
  ASSERT_EQ(sink->snapshot().size(), 1u);
  EXPECT_TRUE(sink->snapshot()[0].text.ends_with("WARN  inside"));
}

TEST(LogFormat, ControlCharactersAreEscapedEverythingElseKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opened 'Show 1': 300 frames @ 30 fps", "opened 'Show 1': 300 frames @ 30 fps"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xad \xc2\xa0", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xad \xc2\xa0"},
      {"C:\\shows\\a", "C:\\shows\\a"},  // a backslash stays itself
      {"invalid IP '1.2.3.4\nx'", "invalid IP '1.2.3.4\\nx'"},
      {"a\tb\r\n", "a\\tb\\r\\n"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\xc2\x85 \xc2\x9b", "\\u{85} \\u{9b}"},  // the C1 controls NEL and CSI
      // Bytes that are not UTF-8 pass as they came.
      {"\xff\x80\x9b", "\xff\x80\x9b"},
      {"\xc2", "\xc2"},
      {"\xc2\x7f", "\xc2\\u{7f}"},
      {"", ""},
  };
  for (const auto& [message, escaped] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(escape_controls(message), escaped);
  }
}

// Wherever a line goes, a record is one line.
TEST_F(LoggerTest, ARecordIsOneLineOnStderrAndInTheRing) {
  // Argument values are escaped as well as the format text: a newline inside an argument, and a
  // second record forged after CR LF, show up as literal escapes inside one line. The regex must
  // match the whole capture, so any extra line fails it.
  auto sink = std::make_shared<LogSink>();
  StderrCapture capture;
  LOG_WARN(TARGET_MAIN, "surface '{}' is skipped: {}", "A\nB", "invalid IP '1.2.3.4\r\n12:00:00 ERROR fake'");
  Logger::instance().attach(sink);
  LOG_WARN(TARGET_MAIN, "x\ny");
  Logger::instance().detach();
  const std::string err = capture.text();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d\d:\d\d:\d\d WARN  surface 'A\\nB' is skipped: invalid IP '1\.2\.3\.4\\r\\n12:00:00 ERROR fake'\n)")))
      << err;
  ASSERT_EQ(sink->snapshot().size(), 1u);
  EXPECT_TRUE(sink->snapshot()[0].text.ends_with("WARN  x\\ny")) << sink->snapshot()[0].text;
}

// Four threads each log 200 lines of 300 x's; a line written in pieces could interleave with
// another thread's and fail the per-line regex, and the total of 800 = 4 × 200 shows no line was
// lost or merged.
TEST_F(LoggerTest, ThreadsNeverInterleaveWithinALine) {
  StderrCapture capture;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) LOG_INFO(TARGET_ENGINE, "{} {}", t, payload);
    });
  for (auto& th : threads) th.join();
  std::string err = capture.text();
  std::regex line(R"(\d\d:\d\d:\d\d INFO  [0-3] x{300})");
  std::size_t count = 0, start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    ASSERT_TRUE(std::regex_match(err.substr(start, end - start), line));
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

// full() joins the message and each cause with ": "; an os(code) error renders as the system's
// message for that code followed by "(os error N)", and context() makes an error the cause of a
// new message.
TEST(AppErrorDisplay, AlternateFormJoinsTheCauseChain) {
  AppError plain("not a bundle");
  EXPECT_EQ(plain.full(), "not a bundle");
  EXPECT_EQ(plain.cause(), nullptr);

  AppError chained = AppError("cannot write x/bindings.json",
                              AppError("cannot rename", AppError::os(2)));
  EXPECT_EQ(chained.message(), "cannot write x/bindings.json");
  EXPECT_EQ(chained.full(),
            "cannot write x/bindings.json: cannot rename: No such file or directory (os error 2)");
  AppError copy = chained;  // copies share the chain
  EXPECT_EQ(copy.full(), chained.full());
  EXPECT_EQ(AppError::os(13).context("cannot read y").full(),
            "cannot read y: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vesk::log
