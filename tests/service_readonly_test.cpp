// The read-only setup script, run for real inside a private mount namespace
// whose /etc, /var and /usr/local/sbin are overlays: what it writes lands in
// the sandbox's upper directories, and systemctl, findmnt, visudo and mount
// are stand-ins that record their calls.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/service/sandbox.hpp"
#include "process.hpp"
#include "readonly.hpp"

namespace vesk {
namespace {

using namespace service_testing;

ProcessResult run_script(const Sandbox& box, std::optional<std::string> player_user,
                         std::optional<std::string> service_name,
                         std::optional<std::string> sudo_user = std::nullopt) {
  return box.run_script(READONLY_SCRIPT, std::move(player_user), std::move(service_name), std::move(sudo_user));
}

/// The calls so far, with the random part of a temporary file's name shown as XXXXXX.
std::string calls(const Sandbox& box) {
  static const std::regex temp_name(R"((/etc/fstab\.new|/etc/sudoers\.d/020_[\w-]+)\.\w{6}\b)");
  return std::regex_replace(box.calls(), temp_name, "$1.XXXXXX");
}

/// The sorted names in a directory of the sandbox; none when it is missing.
std::vector<std::string> names_in(const Sandbox& box, const std::string& rel) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(box.root() / rel, ec)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

/// No temporary table or backup was left beside /etc/fstab.
bool no_fstab_leftover(const Sandbox& box) {
  return std::ranges::none_of(names_in(box, "etc-up"), [](const std::string& n) {
    return n.starts_with("fstab.new") || n.starts_with("fstab.before-readonly.");
  });
}

const std::string STEPS =
    "1/7 swap: RAM-only zram (no writeback file)\n"
    "2/7 housekeeping timers that write to disk: off\n"
    "3/7 journal in RAM\n"
    "4/7 fstab: read-only root + boot, tmpfs for volatile directories\n"
    "5/7 maintenance helpers: sudo rw / sudo ro\n"
    "6/7 passwordless rw / ro / service restart for the operator\n";
const std::string SKIPPED = "   (no operator user given; skipped)\n";
const std::string DONE = "7/7 done. Reboot to apply: sudo reboot\n";

const std::string TMPFS_LINES =
    "tmpfs  /tmp  tmpfs  defaults,nosuid,nodev,mode=1777,size=64m  0 0\n"
    "tmpfs  /var/tmp  tmpfs  defaults,nosuid,nodev,mode=1777,size=32m  0 0\n"
    "tmpfs  /var/log  tmpfs  defaults,nosuid,nodev,mode=0755,size=32m  0 0\n"
    "tmpfs  /var/lib/NetworkManager  tmpfs  defaults,nosuid,nodev,mode=0700,size=8m  0 0\n"
    "tmpfs  /var/lib/systemd/timesync  tmpfs  defaults,nosuid,nodev,mode=0755,size=1m  0 0\n";

/// A root line the setup leaves as it is: already read-only.
const std::string RO_ROOT = "/dev/mmcblk0p2  /  ext4  ro  0  1\n";

const std::string TIMER_CALLS =
    "systemctl disable --now apt-daily.timer\n"
    "systemctl disable --now apt-daily-upgrade.timer\n"
    "systemctl disable --now man-db.timer\n"
    "systemctl disable --now logrotate.timer\n"
    "systemctl disable --now dpkg-db-backup.timer\n"
    "systemctl disable --now e2scrub_all.timer\n"
    "systemctl disable --now fstrim.timer\n";

TEST(ReadonlyScript, ShellcheckClean) {
  if (!have("shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  RunOptions options;
  options.stdin_text = std::string(READONLY_SCRIPT);
  auto r = run_process({"shellcheck", "--shell=bash", "-"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(ReadonlyScript, NotRootChangesNothing) {
  Sandbox box;
  SKIP_UNLESS_SANDBOX(box);
  RunOptions options;
  options.stdin_text = std::string(READONLY_SCRIPT);
  auto r = box.run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-s"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "run as root (sudo)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(box.calls(), "");
  for (const char* dir : {"etc-up", "var-up", "sbin-up"}) EXPECT_TRUE(fs::is_empty(box.root() / dir)) << dir;
}

/// Files of a host that already ran the setup and has the service installed:
/// the sandbox must show none of them to the script.
void live_in_the_host(const Sandbox& box) {
  box.write("host/etc/fstab", "/dev/mmcblk0p2  /  ext4  defaults,noatime,ro  0  1\n" + TMPFS_LINES);
  box.write("host/etc/fstab.before-readonly", "an earlier backup\n");
  box.write("host/etc/sudoers.d/020_stage", "pi ALL=(root) NOPASSWD: /usr/local/sbin/rw\n");
  box.write("host/etc/sudoers.d/020_vesk-player", "pi ALL=(root) NOPASSWD: /usr/local/sbin/ro\n");
  box.write("host/etc/systemd/journald.conf.d/volatile.conf", "[Journal]\nStorage=volatile\n");
  box.write("host/etc/systemd/system/stage.service", "[Unit]\nDescription=an earlier install\n");
  box.write("host/etc/rpi/swap.conf.d/ram-only.conf", "[Main]\n");
  box.write("host/etc/cloud/cloud-init.disabled", "");
  box.write("host/var/swap", "an old swap file");
  box.write("host/sbin/rw", "#!/bin/sh\necho old rw\n");
  box.write("host/sbin/ro", "#!/bin/sh\necho old ro\n");
}

TEST(ReadonlyScript, FullRunOnAPiWritesEveryPieceAndRerunsTheSame) {
  // The same on a fresh host and on one that ran the setup before.
  for (bool lived_in : {false, true}) {
    SCOPED_TRACE(lived_in ? "lived-in host" : "fresh host");
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    if (lived_in) live_in_the_host(box);
    const std::string fstab =
        "proc            /proc           proc    defaults          0       0\n"
        "PARTUUID=6c586e13-01  /boot/firmware  vfat    defaults          0       2\n"
        "PARTUUID=6c586e13-02  /               ext4    defaults,noatime  0       1\n";
    box.write("etc-up/fstab", fstab);
    fs::permissions(box.root() / "etc-up/fstab", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
    box.mkdir("etc-up/rpi");
    box.mkdir("etc-up/cloud");
    box.mkdir("etc-up/sudoers.d");
    box.write("var-up/swap", "swap file");
    box.write("out/systemctl.list-unit-files", "dphys-swapfile.service enabled enabled\n");
    box.add_account("operator");
    // What the checks see: the new table, and the rule with its final mode
    // while the drop-in path does not hold it yet.
    const std::string seen = (box.root() / "seen").string();
    box.write("hook/findmnt", "cat \"$3\" > " + seen + "-fstab\n");
    box.write("hook/visudo",
              "{ stat -c %a \"$2\"; cat \"$2\"; test -e /etc/sudoers.d/020_stage && echo in place; } >> " + seen +
                  "-rule\n");

    auto r = run_script(box, "operator", "stage");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, STEPS + DONE);
    EXPECT_EQ(r.err, "");
    // Both checks come before anything changes.
    EXPECT_EQ(calls(box),
              "findmnt --verify --tab-file /etc/fstab.new.XXXXXX\n"
              "visudo -cf /etc/sudoers.d/020_stage.XXXXXX\n"
              "systemctl mask rpi-zram-writeback.timer rpi-zram-writeback.service\n"
              "systemctl list-unit-files dphys-swapfile.service\n"
              "systemctl is-enabled dphys-swapfile\n"
              "systemctl disable --now dphys-swapfile\n" +
                  TIMER_CALLS);

    EXPECT_EQ(box.read("etc-up/rpi/swap.conf.d/ram-only.conf"), "[Main]\nMechanism=zram\n");
    EXPECT_TRUE(box.removed("var-up/swap"));
    EXPECT_EQ(box.read("etc-up/cloud/cloud-init.disabled"), "");
    EXPECT_EQ(box.read("etc-up/systemd/journald.conf.d/volatile.conf"),
              "[Journal]\nStorage=volatile\nRuntimeMaxUse=16M\n");
    EXPECT_EQ(box.read("etc-up/fstab.before-readonly"), fstab);
    const std::string edited =
        "proc            /proc           proc    defaults          0       0\n"
        "PARTUUID=6c586e13-01  /boot/firmware  vfat  defaults,ro  0  2\n"
        "PARTUUID=6c586e13-02  /  ext4  defaults,noatime,ro  0  1\n" +
        TMPFS_LINES;
    EXPECT_EQ(box.read("etc-up/fstab"), edited);
    EXPECT_EQ(box.read("seen-fstab"), edited);
    for (const char* table : {"etc-up/fstab", "etc-up/fstab.before-readonly"}) {
      EXPECT_EQ(fs::status(box.root() / table).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
          << table;
    }
    EXPECT_TRUE(no_fstab_leftover(box));

    const std::string rule =
        "operator ALL=(root) NOPASSWD: /usr/local/sbin/rw, /usr/local/sbin/ro, /usr/bin/systemctl restart stage, "
        "/usr/bin/systemctl stop stage, /usr/bin/systemctl start stage\n";
    EXPECT_EQ(box.read("etc-up/sudoers.d/020_stage"), rule);
    EXPECT_EQ(fs::status(box.root() / "etc-up/sudoers.d/020_stage").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(names_in(box, "etc-up/sudoers.d"), std::vector<std::string>{"020_stage"});
    EXPECT_EQ(box.read("seen-rule"), "440\n" + rule);  // not in place while it was checked
    EXPECT_EQ(names_in(box, "sbin-up"), (std::vector<std::string>{"ro", "rw"}));  // nothing staged is left
    for (const char* helper : {"sbin-up/rw", "sbin-up/ro"}) {
      EXPECT_EQ(fs::status(box.root() / helper).permissions() & fs::perms::all,
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec)
          << helper;
      EXPECT_TRUE(box.read(helper).starts_with("#!/bin/sh\n# ")) << helper;
      if (have("shellcheck")) {
        auto check = run_process({"shellcheck", (box.root() / helper).string()});
        EXPECT_EQ(check.status, 0) << helper << "\n" << check.out;
      }
    }

    // Second run: same files, and the first backup is the one kept.
    auto again = run_script(box, "operator", "stage");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, STEPS + DONE);
    EXPECT_EQ(box.read("etc-up/fstab"), edited);
    EXPECT_EQ(box.read("etc-up/fstab.before-readonly"), fstab);
    EXPECT_EQ(box.read("etc-up/sudoers.d/020_stage"), rule);
    EXPECT_EQ(names_in(box, "etc-up/sudoers.d"), std::vector<std::string>{"020_stage"});
    if (lived_in) {
      EXPECT_EQ(box.read("host/etc/fstab.before-readonly"), "an earlier backup\n");  // only ever read
    }
  }
}

TEST(ReadonlyScript, PlainHostChangesNothingInStepOne) {
  Sandbox box;
  SKIP_UNLESS_SANDBOX(box);
  box.write("etc-up/fstab", RO_ROOT);
  box.write("var-up/swap", "swap file");
  auto r = run_script(box, std::nullopt, std::nullopt);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, STEPS + SKIPPED + DONE);
  // Not listed, so never asked whether it is enabled; no rpi, no cloud.
  EXPECT_EQ(calls(box), "findmnt --verify --tab-file /etc/fstab.new.XXXXXX\n"
                        "systemctl list-unit-files dphys-swapfile.service\n" +
                            TIMER_CALLS);
  EXPECT_FALSE(box.exists("etc-up/rpi"));
  EXPECT_FALSE(box.exists("etc-up/cloud"));
  EXPECT_EQ(box.read("var-up/swap"), "swap file");
  EXPECT_FALSE(box.exists("etc-up/sudoers.d"));
}

struct FstabCase {
  const char* what;
  std::string before;
  std::string after;
};

void PrintTo(const FstabCase& c, std::ostream* os) { *os << c.what; }

class FstabRewrite : public ::testing::TestWithParam<FstabCase> {};

TEST_P(FstabRewrite, EditsOnceAndIsStableOnARerun) {
  const auto& c = GetParam();
  Sandbox box;
  SKIP_UNLESS_SANDBOX(box);
  box.write("etc-up/fstab", c.before);
  auto first = run_script(box, "", "");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(box.read("etc-up/fstab"), c.after);
  auto second = run_script(box, "", "");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(box.read("etc-up/fstab"), c.after);
  EXPECT_EQ(box.read("etc-up/fstab.before-readonly"), c.before);
}

const std::string TMPFS_WITHOUT_TMP = TMPFS_LINES.substr(TMPFS_LINES.find('\n') + 1);

INSTANTIATE_TEST_SUITE_P(
    Tables, FstabRewrite,
    ::testing::Values(
        FstabCase{"ext4_root_and_vfat_boot",
                  "/dev/mmcblk0p1 /boot vfat defaults 0 2\n/dev/mmcblk0p2\t/\text4\tdefaults,noatime\t0\t1\n",
                  "/dev/mmcblk0p1  /boot  vfat  defaults,ro  0  2\n/dev/mmcblk0p2  /  ext4  defaults,noatime,ro  0  1\n" +
                      TMPFS_LINES},
        FstabCase{"already_ro_left_exactly",
                  "/dev/sda2   /   ext4   ro,noatime   0 1\n/dev/sda1 /boot/firmware vfat noatime,ro 0 2\n",
                  "/dev/sda2   /   ext4   ro,noatime   0 1\n/dev/sda1 /boot/firmware vfat noatime,ro 0 2\n" +
                      TMPFS_LINES},
        FstabCase{"remount_ro_option_is_not_ro",
                  "UUID=1 / ext4 defaults,errors=remount-ro 0 1\n",
                  "UUID=1  /  ext4  defaults,errors=remount-ro,ro  0  1\n" + TMPFS_LINES},
        FstabCase{"other_mounts_left_alone",
                  RO_ROOT + "UUID=2 /boot/efi vfat defaults 0 2\nUUID=3 /home ext4 defaults 0 2\n",
                  RO_ROOT + "UUID=2 /boot/efi vfat defaults 0 2\nUUID=3 /home ext4 defaults 0 2\n" + TMPFS_LINES},
        // Read-only already: a type the setup leaves alone passes.
        FstabCase{"btrfs_root_already_ro", "UUID=1 / btrfs ro,noatime 0 0\n",
                  "UUID=1 / btrfs ro,noatime 0 0\n" + TMPFS_LINES},
        FstabCase{"existing_tmp_kept_and_others_added",
                  RO_ROOT + "/dev/sdb1 /tmp ext4 defaults 0 0\nx /var/tmpfoo none bind 0 0\n",
                  RO_ROOT + "/dev/sdb1 /tmp ext4 defaults 0 0\nx /var/tmpfoo none bind 0 0\n" + TMPFS_WITHOUT_TMP},
        FstabCase{"indented_line_counts",
                  RO_ROOT + "  tmpfs /tmp tmpfs defaults 0 0\n",
                  RO_ROOT + "  tmpfs /tmp tmpfs defaults 0 0\n" + TMPFS_WITHOUT_TMP},
        FstabCase{"every_tmpfs_present_adds_nothing",
                  "# comment\n\n" + RO_ROOT + TMPFS_LINES,
                  "# comment\n\n" + RO_ROOT + TMPFS_LINES},
        FstabCase{"tab_separated_var_log_counts",
                  RO_ROOT + "tmpfs\t/var/log\ttmpfs\tdefaults\t0 0\n",
                  RO_ROOT + "tmpfs\t/var/log\ttmpfs\tdefaults\t0 0\n" +
                      TMPFS_LINES.substr(0, TMPFS_LINES.find("tmpfs  /var/log")) +
                      TMPFS_LINES.substr(TMPFS_LINES.find("tmpfs  /var/lib/NetworkManager"))},
        // A comment never holds a mount point, whatever it mentions.
        FstabCase{"comments_take_nothing",
                  "# /var/log was on /dev/sda5 during installation\n#tmpfs /tmp tmpfs defaults 0 0\n"
                  "  # x /var/tmp\n" + RO_ROOT,
                  "# /var/log was on /dev/sda5 during installation\n#tmpfs /tmp tmpfs defaults 0 0\n"
                  "  # x /var/tmp\n" + RO_ROOT + TMPFS_LINES},
        FstabCase{"missing_final_newline_added", RO_ROOT + "proc /proc proc defaults 0 0",
                  RO_ROOT + "proc /proc proc defaults 0 0\n" + TMPFS_LINES}),
    [](const ::testing::TestParamInfo<FstabCase>& p) { return std::string(p.param.what); });

TEST(ReadonlyScript, DropInFailingTheCheckNeverTakesThePath) {
  // A fresh install leaves no drop-in; a rule of an earlier run, checked then, stays as it was.
  using Earlier = std::optional<std::string>;
  for (const Earlier& earlier : {Earlier(), Earlier("old\n")}) {
    SCOPED_TRACE(earlier ? "earlier rule" : "fresh");
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", RO_ROOT);
    box.mkdir("etc-up/sudoers.d");
    if (earlier) box.write("etc-up/sudoers.d/020_stage", *earlier);
    box.add_account("operator");
    box.write("fail/visudo", "1");
    box.write("hook/visudo", "echo 'syntax error near line 1' >&2\n");
    auto r = run_script(box, "operator", "stage");
    EXPECT_EQ(r.status, 1);
    // visudo's own words, then the rule it refused.
    EXPECT_EQ(r.err,
              "syntax error near line 1\n"
              "visudo refused the sudo rule for /etc/sudoers.d/020_stage: operator ALL=(root) NOPASSWD: "
              "/usr/local/sbin/rw, /usr/local/sbin/ro, /usr/bin/systemctl restart stage, /usr/bin/systemctl stop "
              "stage, /usr/bin/systemctl start stage\n");
    // Checked before step 1: nothing else has changed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(calls(box),
              "findmnt --verify --tab-file /etc/fstab.new.XXXXXX\nvisudo -cf /etc/sudoers.d/020_stage.XXXXXX\n");
    EXPECT_EQ(names_in(box, "etc-up"), (std::vector<std::string>{"fstab", "group", "passwd", "sudoers.d"}));
    EXPECT_TRUE(fs::is_empty(box.root() / "sbin-up"));
    if (earlier) {
      EXPECT_EQ(names_in(box, "etc-up/sudoers.d"), std::vector<std::string>{"020_stage"});
      EXPECT_EQ(box.read("etc-up/sudoers.d/020_stage"), *earlier);
    } else {
      EXPECT_EQ(names_in(box, "etc-up/sudoers.d"), std::vector<std::string>{});
    }
  }
}

TEST(ReadonlyScript, RefusalsComeBeforeAnyChange) {
  // Whatever the script can know is checked before step 1: a refusal is one
  // line on stderr and leaves the host as it was.
  struct Case {
    const char* what;
    std::string fstab;
    std::string prepare;  // a shell command run in the sandbox first ("$0" is the sandbox root)
    std::string err;
    std::string calls;
  };
  const std::string findings = "/mnt/usb\n   [E] unreachable on boot required target: No such file or directory\n";
  const std::string summary = "\n0 parse errors, 1 error, 0 warnings\n";
  const std::string verified = "findmnt --verify --tab-file /etc/fstab.new.XXXXXX\n";
  const Case cases[] = {
      {"empty", "", "", "root would stay writable: /etc/fstab has no line for /\n", ""},
      {"only a commented root line", "#UUID=1 / ext4 defaults 0 1\nproc /proc proc defaults 0 0\n", "",
       "root would stay writable: /etc/fstab has no line for /\n", ""},
      {"a type left alone", "UUID=1 / btrfs defaults 0 0\nUUID=2 /boot/efi vfat defaults 0 2\n", "",
       "root would stay writable: the line for / in /etc/fstab is btrfs; only ext4 is made read-only\n", ""},
      {"no options", "UUID=4 / ext4\n", "", "root would stay writable: the line for / in /etc/fstab gives no options\n",
       ""},
      {"no python3", RO_ROOT, "export PATH=\"$0/bin\"", "python3 is needed (sudo apt-get install python3)\n", ""},
      {"dangling link for a mount point", RO_ROOT, "ln -s /nowhere /var/lib/NetworkManager",
       "/var/lib/NetworkManager is not a folder\n", ""},
      {"file for a mount point", RO_ROOT, "mkdir -p /var/lib/systemd && touch /var/lib/systemd/timesync",
       "/var/lib/systemd/timesync is not a folder\n", ""},
      // findmnt's findings come first, then its sum.
      {"table findmnt refuses", RO_ROOT,
       "printf '%s' '" + findings + "' > \"$0/out/findmnt.--verify\" && echo 1 > \"$0/fail/findmnt\" && "
       "printf 'printf \"%s\" >&2\\n' '" + summary + "' > \"$0/hook/findmnt\"",
       findings + summary, verified},
      // mount is a stand-in here: the remount is a syscall (MS_REMOUNT | MS_BIND | MS_RDONLY).
      {"helpers folder read-only", RO_ROOT,
       "python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL(None, use_errno=True).mount(b\"none\", "
       "b\"/usr/local/sbin\", None, 32 | 4096 | 1, None))'",
       "cannot write the helpers in /usr/local/sbin: Read-only file system\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", c.fstab);
    box.mkdir("hook");
    RunOptions options;
    options.stdin_text = std::string(READONLY_SCRIPT);
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    const std::string prepare = c.prepare.empty() ? "true" : c.prepare;
    auto r = box.run({"bash", "-c", prepare + " && exec /bin/bash -s", box.root().string()}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(calls(box), c.calls);
    EXPECT_EQ(box.read("etc-up/fstab"), c.fstab);
    EXPECT_EQ(names_in(box, "etc-up"), std::vector<std::string>{"fstab"});  // no backup, no drop-in, no leftover
    EXPECT_TRUE(fs::is_empty(box.root() / "sbin-up"));
  }
}

TEST(ReadonlyScript, FindmntReasonsReachTheOperator) {
  // The real findmnt on the candidate table: a missing mount folder is an
  // error, named on stderr before findmnt's sum; an unplugged disk marked
  // nofail is only a warning, and the run goes through. An unknown UUID is an
  // error even on a nofail line, yet such a line never holds up the boot: the
  // run goes through with a note, unless a line without nofail fails too.
  if (!have("findmnt")) GTEST_SKIP() << "findmnt is not installed";
  struct Case {
    const char* what;
    std::string lines;
    bool passes;
    std::string finding;  // on stderr before findmnt's sum; empty: no error shown
  };
  const std::string missing_folder = "/dev/vesk-unplugged  /var/usb-missing  ext4  defaults  0  2\n";
  const std::string stick = "UUID=1A2B-3C4D  /var/usb  vfat  defaults";
  const std::string stick_unplugged = "/var/usb\n   [E] unreachable on boot required source: UUID=1A2B-3C4D\n";
  const Case cases[] = {
      {"folder missing", missing_folder, false, "/var/usb-missing\n   [E] unreachable on boot required target: "},
      {"nofail disk unplugged", "/dev/vesk-unplugged  /var/usb  ext4  defaults,nofail  0  2\n", true, ""},
      {"nofail stick unplugged", stick + ",nofail  0  0\n", true, stick_unplugged},
      {"stick unplugged", stick + "  0  0\n", false, stick_unplugged},
      {"nofail stick unplugged and a folder missing", stick + ",nofail  0  0\n" + missing_folder, false,
       "/var/usb-missing\n   [E] unreachable on boot required target: "},
  };
  const std::string note = "note: the errors below are only on nofail or noauto lines, which do not hold up the boot\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", RO_ROOT + c.lines);
    box.mkdir("var-up/usb");
    RunOptions options;
    options.stdin_text = std::string(READONLY_SCRIPT);
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    auto r = box.run({"bash", "-c", "rm -f \"$0/bin/findmnt\" && exec bash -s", box.root().string()}, options);
    const std::size_t finding = c.finding.empty() ? std::string::npos : r.err.find(c.finding);
    if (!c.finding.empty()) {
      EXPECT_NE(finding, std::string::npos) << r.err;
      EXPECT_LT(finding, r.err.find(" parse errors, ")) << r.err;
    }
    if (c.passes) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, STEPS + SKIPPED + DONE);
      EXPECT_EQ(box.read("etc-up/fstab"), RO_ROOT + c.lines + TMPFS_LINES);
      if (c.finding.empty()) {
        EXPECT_EQ(r.err.find("[E]"), std::string::npos) << r.err;
      } else {
        EXPECT_TRUE(r.err.starts_with(note)) << r.err;
      }
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
    EXPECT_EQ(names_in(box, "etc-up"), std::vector<std::string>{"fstab"});
    EXPECT_EQ(box.calls(), "");
  }
}

TEST(ReadonlyScript, ErrorsOnlyOnNofailOrNoautoLinesPassWithANote) {
  // findmnt (a stand-in here) refuses any table that still holds the stick or
  // the camera; the second opinion gets the table without its nofail and
  // noauto lines, and only those.
  Sandbox box;
  SKIP_UNLESS_SANDBOX(box);
  const std::string kept = "# UUID=9  /var/old  vfat  defaults,nofail  0  0\n" + RO_ROOT +
                           "UUID=3  /var/nofail  ext4  defaults  0  2\n"
                           "proc  /proc  proc\n";
  const std::string dropped =
      "UUID=1  /var/usb  vfat  defaults,nofail  0  0\n"
      "UUID=2\t/var/cam\tvfat\tnoauto,user\t0 0\n";
  box.write("etc-up/fstab", kept + dropped);
  const std::string findings = "/var/usb\n   [E] unreachable on boot required source: UUID=1\n";
  const std::string summary = "\n0 parse errors, 1 error, 0 warnings\n";
  box.write("out/findmnt.--verify", findings);
  const std::string root = box.root().string();
  box.write("hook/findmnt", "cp \"$3\" " + root + "/seen-$(wc -l < " + root + "/calls.log)\n" +
                                "if grep -q -e /var/usb -e /var/cam \"$3\"; then echo 1 > " + root +
                                "/fail/findmnt; else rm -f " + root + "/fail/findmnt; fi\n" +
                                "printf '" + summary + "' >&2\n");
  auto r = run_script(box, "", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, STEPS + SKIPPED + DONE);
  EXPECT_EQ(r.err, "note: the errors below are only on nofail or noauto lines, which do not hold up the boot\n" +
                       findings + summary);
  EXPECT_EQ(box.read("seen-1"), kept + dropped + TMPFS_LINES);
  EXPECT_EQ(box.read("seen-2"), kept + TMPFS_LINES);
  EXPECT_EQ(box.read("etc-up/fstab"), kept + dropped + TMPFS_LINES);
  // The second table was a temporary file, gone with the run.
  std::smatch second;
  const std::string log = calls(box);
  ASSERT_TRUE(std::regex_search(log, second, std::regex("^findmnt --verify --tab-file /etc/fstab\\.new\\.XXXXXX\n"
                                                        "findmnt --verify --tab-file (/\\S+)\n")))
      << log;
  EXPECT_FALSE(fs::exists(second[1].str()));
}

TEST(ReadonlyScript, MissingTmpfsMountPointsAreMadeBeforeTheCheck) {
  // The sandbox hides the host's NetworkManager and timesync folders, as on
  // an image without either.
  Sandbox box;
  SKIP_UNLESS_SANDBOX(box);
  box.write("etc-up/fstab", RO_ROOT);
  const std::string seen = (box.root() / "seen-dirs").string();
  box.write("hook/findmnt", "ls -d /var/lib/NetworkManager /var/lib/systemd/timesync > " + seen + " 2>&1\n");
  auto r = run_script(box, "", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(box.read("seen-dirs"), "/var/lib/NetworkManager\n/var/lib/systemd/timesync\n");
  EXPECT_TRUE(fs::is_directory(box.root() / "var-up/lib/NetworkManager"));
  EXPECT_TRUE(fs::is_directory(box.root() / "var-up/lib/systemd/timesync"));
}

TEST(ReadonlyScript, OperatorAccountWithoutSudoStopsBeforeStepOne) {
  struct Case {
    const char* what;
    std::string player_user;
    std::string remove;  // a shell command run in the sandbox first
    std::string err;     // empty: the run goes through, the rule skipped
    const char* sudo_user = nullptr;
  };
  const Case cases[] = {
      {"no sudoers.d", "operator", "rmdir /etc/sudoers.d",
       "sudo is needed for --user operator (/etc/sudoers.d is missing): install sudo, or leave out --user\n"},
      {"no visudo", "operator", "rm -f \"$0/bin/visudo\"",
       "sudo is needed for --user operator (visudo is missing): install sudo, or leave out --user\n"},
      {"no operator account", "", "rmdir /etc/sudoers.d", ""},
      // The player gave the sudo caller as the operator: leaving out --user changes nothing.
      {"no sudoers.d, the sudo caller an account", "operator", "rmdir /etc/sudoers.d",
       "sudo is needed for the operator account operator (/etc/sudoers.d is missing): install sudo\n", "operator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The host's own visudo would be found in place of the removed stand-in.
    if (c.remove.find("visudo") != std::string::npos && have("visudo")) continue;
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", RO_ROOT);
    box.add_account("operator");
    RunOptions options;
    options.stdin_text = std::string(READONLY_SCRIPT);
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    options.env = {{"PLAYER_USER", c.player_user}};
    if (c.sudo_user) options.env.emplace_back("SUDO_USER", c.sudo_user);
    auto r = box.run({"bash", "-c", c.remove + " && exec bash -s", box.root().string()}, options);
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, STEPS + SKIPPED + DONE);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(box.calls(), "");
    EXPECT_FALSE(box.exists("etc-up/fstab.before-readonly"));
    EXPECT_TRUE(fs::is_empty(box.root() / "sbin-up"));
  }
}

TEST(ReadonlyScript, FstabIsWholeOrUnchanged) {
  // The new table fails its check, or it or the first backup cannot be
  // written in full (a file size limit stands for a full disk): /etc/fstab
  // stays as it was, no backup is made and the script ends. A rerun with room
  // goes through and backs up the table byte for byte.
  struct Case {
    const char* what;
    bool check_fails;
    std::string shell;
    bool earlier_backup;  // an earlier run left /etc/fstab.before-readonly
    std::string err;      // a pattern for stderr; empty: not looked at
  };
  const Case cases[] = {
      {"check_fails", true, "exec bash -s", false, ""},
      {"cut_short", false, "ulimit -f 1 && exec bash -s", true,
       "cannot write /etc/fstab\\.new\\.\\w{6}: File too large\n"},
      // The backup comes first and names its own path, not the temporary one.
      {"backup_cut_short", false, "ulimit -f 1 && exec bash -s", false,
       "cannot write /etc/fstab\\.before-readonly: File too large\n"},
  };
  std::string fstab = "# not UTF-8: caf\xe9\n" + RO_ROOT;
  for (int i = 0; i < 40; ++i) fstab += fmt::format("/dev/sdb{0}  /mnt/data{0}  ext4  defaults  0 2\n", i);
  ASSERT_GT(fstab.size(), 1024u);  // more than the one block the limit allows
  const std::string earlier = "an earlier backup\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", fstab);
    if (c.earlier_backup) box.write("etc-up/fstab.before-readonly", earlier);
    if (c.check_fails) box.write("fail/findmnt", "1");
    RunOptions options;
    options.stdin_text = std::string(READONLY_SCRIPT);
    options.unset_env = {"PLAYER_USER", "SERVICE_NAME", "SUDO_USER"};
    auto r = box.run({"bash", "-c", c.shell}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");  // before step 1
    // One line, not a traceback.
    if (!c.err.empty()) {
      EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    }
    EXPECT_EQ(names_in(box, "etc-up"), c.earlier_backup ? (std::vector<std::string>{"fstab", "fstab.before-readonly"})
                                                        : std::vector<std::string>{"fstab"});
    EXPECT_EQ(box.read("etc-up/fstab"), fstab);
    EXPECT_TRUE(fs::is_empty(box.root() / "sbin-up"));

    fs::remove(box.root() / "fail/findmnt");
    auto again = box.run({"bash", "-s"}, options);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(box.read("etc-up/fstab.before-readonly"), c.earlier_backup ? earlier : fstab);
    EXPECT_TRUE(no_fstab_leftover(box));
  }
}

TEST(ReadonlyScript, UnsafeNamesChangeNothing) {
  // Run on its own, the script checks the two variables itself.
  const std::string name_rule =
      "SERVICE_NAME may hold only ASCII letters, digits, '_' and '-' (1 to 200 of them) and may not begin with '-'\n";
  const std::string user_rule =
      "PLAYER_USER may hold only ASCII letters, digits, '_', '-' and '.' (at most 32 of them) and may not begin "
      "with '-'\n";
  struct Case {
    std::string player_user, service_name, err;
  };
  const Case cases[] = {
      {"operator", "x\nALL ALL=(ALL) NOPASSWD: ALL", name_rule},
      {"operator", "vesk.player", name_rule},
      {"operator", "../x", name_rule},
      {"operator", "--runtime", name_rule},
      {"operator", std::string(201, 'n'), name_rule},
      {"op,erator", "stage", user_rule},
      {"operator ALL=(ALL) NOPASSWD: ALL\noperator", "stage", user_rule},
      {"-operator", "stage", user_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player_user + " / " + c.service_name);
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", RO_ROOT);
    box.mkdir("etc-up/sudoers.d");
    auto r = run_script(box, c.player_user, c.service_name);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.calls(), "");
    EXPECT_EQ(names_in(box, "etc-up"), (std::vector<std::string>{"fstab", "sudoers.d"}));
    EXPECT_TRUE(fs::is_empty(box.root() / "etc-up/sudoers.d"));
    EXPECT_TRUE(fs::is_empty(box.root() / "sbin-up"));
  }
}

TEST(ReadonlyScript, OperatorAccountFallsBackToTheSudoCaller) {
  struct Case {
    const char* what;
    std::optional<std::string> player_user, sudo_user, service_name;
    std::optional<std::string> rule_file;  // absent: step 6 is skipped
    std::string account;
    const char* other_account = nullptr;  // added besides "operator"
  };
  const Case cases[] = {
      {"given", "operator", "someone", "stage", "020_stage", "operator"},
      {"empty_uses_sudo_user", "", "operator", "stage", "020_stage", "operator"},
      {"unset_uses_sudo_user", std::nullopt, "operator", std::nullopt, "020_vesk-player", "operator"},
      {"empty_name_is_default", "operator", std::nullopt, "", "020_vesk-player", "operator"},
      {"none", std::nullopt, std::nullopt, "stage", std::nullopt, ""},
      {"empty_and_empty", "", "", "stage", std::nullopt, ""},
      {"unknown_account", "ghost", std::nullopt, "stage", std::nullopt, ""},
      // An existing account that sudo would read as the two users op and erator.
      {"unsafe_sudo_user", std::nullopt, "op,erator", "stage", std::nullopt, "", "op,erator"},
      {"empty_and_unsafe_sudo_user", "", "op,erator", "stage", std::nullopt, "", "op,erator"},
      // sudo would read these names as an alias and as everyone: the rule names the uid.
      {"alias_like_name_by_uid", "OPS", std::nullopt, "stage", "020_stage", "#1500", "OPS"},
      {"all_by_uid", std::nullopt, "ALL", "stage", "020_stage", "#1500", "ALL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    SKIP_UNLESS_SANDBOX(box);
    box.write("etc-up/fstab", RO_ROOT);
    box.mkdir("etc-up/sudoers.d");
    box.add_account("operator");
    if (c.other_account) box.add_account(c.other_account);
    auto r = run_script(box, c.player_user, c.service_name, c.sudo_user);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.rule_file) {
      EXPECT_EQ(r.out, STEPS + SKIPPED + DONE);
      EXPECT_TRUE(fs::is_empty(box.root() / "etc-up/sudoers.d"));
      continue;
    }
    EXPECT_EQ(r.out, STEPS + DONE);
    const std::string unit = c.rule_file->substr(4);
    EXPECT_EQ(box.read("etc-up/sudoers.d/" + *c.rule_file),
              c.account + " ALL=(root) NOPASSWD: /usr/local/sbin/rw, /usr/local/sbin/ro, /usr/bin/systemctl restart " +
                  unit + ", /usr/bin/systemctl stop " + unit + ", /usr/bin/systemctl start " + unit + "\n");
  }
}

TEST(ReadonlyHelpers, RwAndRoRemountAndNameReplacedBinaries) {
  Sandbox box;
  SKIP_UNLESS_SANDBOX(box);
  box.write("etc-up/fstab", RO_ROOT);
  ASSERT_EQ(run_script(box, "", "").status, 0);
  std::string before = box.calls();

  auto rw = box.run({"/usr/local/sbin/rw"});
  EXPECT_EQ(rw.status, 0);
  EXPECT_EQ(rw.out, "filesystems writable\n");
  auto ro = box.run({"/usr/local/sbin/ro"});
  EXPECT_EQ(ro.status, 0);
  EXPECT_EQ(ro.out, "filesystems read-only\n");
  // No /boot/firmware here: only the root is remounted.
  EXPECT_EQ(box.calls(), before + "mount -o remount,rw /\nmount -o remount,ro /\n");

  // A refused remount lists the processes whose binary was replaced.
  box.write("fail/mount.-o", "32");
  auto failed_rw = box.run({"/usr/local/sbin/rw"});
  EXPECT_NE(failed_rw.status, 0);
  EXPECT_EQ(failed_rw.out, "");
  const std::string copy = (box.root() / "sleepy").string();
  auto failed_ro = box.run({"sh", "-c", "cp /bin/sleep " + copy + "; " + copy + " 30 & pid=$!; sleep 0.3; rm -f " +
                                            copy + "; /usr/local/sbin/ro; status=$?; kill $pid; exit $status"});
  EXPECT_EQ(failed_ro.status, 1);
  EXPECT_EQ(failed_ro.out, "");
  EXPECT_TRUE(failed_ro.err.starts_with("root is still writable. Processes running a replaced binary:\n"))
      << failed_ro.err;
  EXPECT_NE(failed_ro.err.find(" -> " + copy + " (deleted)\n"), std::string::npos) << failed_ro.err;
  EXPECT_NE(failed_ro.err.find("\n  pid "), std::string::npos) << failed_ro.err;
  EXPECT_TRUE(failed_ro.err.ends_with(
      "restart them (e.g. sudo systemctl restart vesk-player) and run sudo ro again\n"))
      << failed_ro.err;
}

}  // namespace
}  // namespace vesk
