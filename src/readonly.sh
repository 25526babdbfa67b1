#!/usr/bin/env bash
# Makes a Raspberry Pi OS install safe against sudden power loss, so that a
# player box can be switched off at any time: root and boot read-only, the
# volatile directories on tmpfs, housekeeping that writes to disk switched off,
# swap in RAM only, and the `rw` / `ro` maintenance helpers that the operator
# may run through sudo (together with a passwordless restart of the player's
# service), so that the operator's deployment script runs hands-free.
#
# Idempotent: safe to re-run. Reboot afterwards.
#
# Before step 1 it checks all it can: sudo for an operator account, python3
# and findmnt, the helpers and the fstab backup (written whole under
# temporary names beside their places), the new table (root made read-only,
# every tmpfs mount point a folder, findmnt's verdict; errors only on nofail
# or noauto lines pass with a note) and the sudo rule. A refusal ends the run
# with nothing changed, but for tmpfs mount folders it made for the check.
#
# What it changes, and the undo of each. Undo as root, after `sudo rw` (root
# stays read-only until then), and reboot at the end.
#   1. With /etc/rpi: writes /etc/rpi/swap.conf.d/ram-only.conf, masks
#      rpi-zram-writeback.timer and rpi-zram-writeback.service and deletes
#      the swap file /var/swap. Undo: delete the file; systemctl unmask both
#      units. With dphys-swapfile enabled: disables and stops it and deletes
#      /var/swap. Undo: systemctl enable dphys-swapfile (it makes a new
#      /var/swap when it starts).
#   2. Disables and stops apt-daily.timer, apt-daily-upgrade.timer,
#      man-db.timer, logrotate.timer, dpkg-db-backup.timer, e2scrub_all.timer
#      and fstrim.timer. Undo: systemctl enable each one wanted.
#      With /etc/cloud: creates /etc/cloud/cloud-init.disabled.
#      Undo: delete it (unless cloud-init was off before).
#   3. Writes /etc/systemd/journald.conf.d/volatile.conf. Undo: delete it.
#   4. The first run copies /etc/fstab to /etc/fstab.before-readonly; every
#      run rewrites /etc/fstab: ro for / and the boot partition, tmpfs for
#      /tmp, /var/tmp, /var/log, /var/lib/NetworkManager and
#      /var/lib/systemd/timesync. Undo: move /etc/fstab.before-readonly over
#      /etc/fstab (later edits of /etc/fstab are lost).
#   5. Writes the helpers /usr/local/sbin/rw and /usr/local/sbin/ro.
#      Undo: delete both.
#   6. With an operator account: writes the sudo rule
#      /etc/sudoers.d/020_<service name>; an account named like a sudo alias
#      (capitals, digits and '_', or ALL) stands in it by its uid.
#      Undo: delete it.
# Directories it made (/etc/rpi/swap.conf.d, /etc/systemd/journald.conf.d,
# missing tmpfs mount points) may stay, empty.
#
# Must run as root; `vesk-player install-readonly` embeds this script and runs it.
# PLAYER_USER is the operator account (default: the invoking sudo user);
# SERVICE_NAME is the player's systemd unit (default: vesk-player).
set -euo pipefail

if [ "$EUID" -ne 0 ]; then
  echo "run as root (sudo)" >&2
  exit 1
fi

# Whether $1 is 1 to $2 characters, each an ASCII letter, a digit or one of
# $3, and does not begin with "-": a word that stands in a file name, a
# systemctl call and a sudo rule as it is.
is_plain_word() {
  local allowed="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$3"
  case "$1" in
    "" | -* | *[!"$allowed"]*) return 1 ;;
  esac
  [ "${#1}" -le "$2" ]
}

SERVICE_NAME="${SERVICE_NAME:-vesk-player}"
if ! is_plain_word "$SERVICE_NAME" 200 _-; then
  echo "SERVICE_NAME may hold only ASCII letters, digits, '_' and '-' (1 to 200 of them) and may not begin with '-'" >&2
  exit 2
fi
PLAYER_USER="${PLAYER_USER:-}"
if [ -n "$PLAYER_USER" ] && ! is_plain_word "$PLAYER_USER" 32 ._-; then
  echo "PLAYER_USER may hold only ASCII letters, digits, '_', '-' and '.' (at most 32 of them) and may not begin with '-'" >&2
  exit 2
fi
# A caller name that could not stand in a sudo rule counts as no caller.
if [ -z "$PLAYER_USER" ] && is_plain_word "${SUDO_USER:-}" 32 ._-; then
  PLAYER_USER=$SUDO_USER
fi

# An operator account gets a sudo rule in step 6.
operator=""
if [ -n "$PLAYER_USER" ] && id -- "$PLAYER_USER" >/dev/null 2>&1; then
  operator=$PLAYER_USER
fi

# Everything up to step 1 only checks and prepares: a refusal leaves the host
# as it was. The rule needs sudo.
if [ -n "$operator" ]; then
  missing=""
  if [ ! -d /etc/sudoers.d ]; then
    missing="/etc/sudoers.d"
  elif ! command -v visudo >/dev/null 2>&1; then
    missing="visudo"
  fi
  # The player puts the sudo caller into PLAYER_USER when --user is left
  # out, so leaving it out helps only when the caller is no account.
  if [ -n "$missing" ]; then
    if is_plain_word "${SUDO_USER:-}" 32 ._- && id -- "$SUDO_USER" >/dev/null 2>&1; then
      echo "sudo is needed for the operator account $PLAYER_USER ($missing is missing): install sudo" >&2
    else
      echo "sudo is needed for --user $PLAYER_USER ($missing is missing): install sudo, or leave out --user" >&2
    fi
    exit 1
  fi
fi
for tool in python3:python3 findmnt:util-linux; do
  if ! command -v "${tool%%:*}" >/dev/null 2>&1; then
    echo "${tool%%:*} is needed (sudo apt-get install ${tool#*:})" >&2
    exit 1
  fi
done

# Temporary files not yet renamed into place are removed when the script
# ends, also when a hangup, an interrupt or a termination ends it.
pending=()
trap 'rm -f -- "${pending[@]}"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The helpers wait under hidden names beside their places and step 5 renames
# them, so that a folder that cannot take them (read-only, full) stops the run
# here rather than after step 4 made the root read-only.
# stage_helper NAME < TEXT leaves the staged file's name in $staged.
stage_helper() {
  local why
  if ! staged=$(mktemp "/usr/local/sbin/.$1.XXXXXX" 2>&1); then
    echo "cannot write the helpers in /usr/local/sbin: ${staged##*: }" >&2
    exit 1
  fi
  pending+=("$staged")
  if ! why=$({ cat > "$staged" && chmod 755 "$staged" && sync -- "$staged"; } 2>&1); then
    echo "cannot write the helpers in /usr/local/sbin: ${why##*: }" >&2
    exit 1
  fi
}
stage_helper rw <<'HELPER'
#!/bin/sh
# Open a maintenance window: root and boot writable.
mount -o remount,rw / || exit
if [ -d /boot/firmware ]; then
  mount -o remount,rw /boot/firmware || true
fi
echo "filesystems writable"
HELPER
new_rw=$staged
stage_helper ro <<'HELPER'
#!/bin/sh
# Close the maintenance window: flush and return to read-only.
sync
if [ -d /boot/firmware ]; then
  mount -o remount,ro /boot/firmware || true
fi
# ext4 refuses while a deleted file is still open, typically a program whose
# binary was replaced while it runs: name those processes.
if mount -o remount,ro /; then
  echo "filesystems read-only"
  exit 0
fi
echo "root is still writable. Processes running a replaced binary:" >&2
for exe in /proc/[0-9]*/exe; do
  target=$(readlink "$exe" 2>/dev/null) || continue
  case "$target" in
    *"(deleted)")
      pid=${exe#/proc/}
      pid=${pid%/exe}
      echo "  pid $pid -> $target" >&2
      ;;
  esac
done
echo "restart them (e.g. sudo systemctl restart vesk-player) and run sudo ro again" >&2
exit 1
HELPER
new_ro=$staged

# The new table is written beside the old one and checked here; step 4
# renames it over /etc/fstab, so that the boot finds either table whole.
new_fstab=$(mktemp /etc/fstab.new.XXXXXX)
pending+=("$new_fstab")
# The first backup is the one worth keeping: later runs see an edited table.
# It is written whole here and renamed into place in step 4.
backup=""
if [ ! -e /etc/fstab.before-readonly ]; then
  backup=$(mktemp /etc/fstab.before-readonly.XXXXXX)
  pending+=("$backup")
fi
# The new table without its nofail and noauto lines, written only when it
# has such lines: a second opinion for findmnt below.
required_only=$(mktemp)
pending+=("$required_only")
python3 - "$new_fstab" "$backup" "$required_only" <<'PY'
import os
import re
import sys

PATH = "/etc/fstab"
BACKUP = PATH + ".before-readonly"
TMPFS = (
    ("/tmp", "defaults,nosuid,nodev,mode=1777,size=64m"),
    ("/var/tmp", "defaults,nosuid,nodev,mode=1777,size=32m"),
    ("/var/log", "defaults,nosuid,nodev,mode=0755,size=32m"),
    ("/var/lib/NetworkManager", "defaults,nosuid,nodev,mode=0700,size=8m"),
    ("/var/lib/systemd/timesync", "defaults,nosuid,nodev,mode=0755,size=1m"),
)


def fail(why, error=None):
    if error is not None:
        why += ": " + (error.strerror or str(error))
    sys.stderr.write(why + "\n")
    sys.exit(1)


# Read once: the backup holds exactly these bytes. Bytes that are not UTF-8
# pass through unchanged; no newline translation.
try:
    with open(PATH, "rb") as f:
        before = f.read()
        old = os.fstat(f.fileno())
except OSError as e:
    fail("cannot read " + PATH, e)
lines = before.decode("utf-8", "surrogateescape").split("\n")
if lines and lines[-1] == "":
    lines.pop()

out = []
for line in lines:
    fields = line.split()
    if (len(fields) >= 4 and fields[1] in ("/", "/boot/firmware", "/boot")
            and fields[2] in ("ext4", "vfat") and "ro" not in fields[3].split(",")):
        fields[3] += ",ro"
        line = "  ".join(fields)
    out.append(line)
text = "\n".join(out) + "\n"

# The whole point is a read-only root: a table that would leave it writable
# (no line for /, or a type left alone here) is not put in place.
roots = [f for f in (line.split() for line in out) if len(f) >= 2 and not f[0].startswith("#") and f[1] == "/"]
if not any(len(f) >= 4 and "ro" in f[3].split(",") for f in roots):
    if not roots:
        why = "/etc/fstab has no line for /"
    elif len(roots[-1]) < 4:
        why = "the line for / in /etc/fstab gives no options"
    else:
        why = "the line for / in /etc/fstab is " + roots[-1][2] + "; only ext4 is made read-only"
    fail("root would stay writable: " + why)

# Every mount point must be a folder, or the boot (and the check below) fails
# there; a missing one is made below.
for mount, _ in TMPFS:
    if os.path.lexists(mount) and not os.path.isdir(mount):
        fail(mount + " is not a folder")

# A mount point counts as taken when it is the second word of any line but a
# comment; an indented line counts too, so that no mount point is ever listed twice.
for mount, options in TMPFS:
    taken = re.compile(r"^[^\S\n]*[^\s#]\S*[^\S\n]+" + re.escape(mount) + r"(?:[^\S\n]|$)", re.MULTILINE)
    if not taken.search(text):
        text += "tmpfs  " + mount + "  tmpfs  " + options + "  0 0\n"


def write(path, data, shown, like_old=True):
    try:
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            if like_old:
                os.fchown(f.fileno(), old.st_uid, old.st_gid)
                os.fchmod(f.fileno(), old.st_mode & 0o7777)
            os.fsync(f.fileno())
    except OSError as e:
        fail("cannot write " + shown, e)


if sys.argv[2]:
    write(sys.argv[2], before, BACKUP)
write(sys.argv[1], text.encode("utf-8", "surrogateescape"), sys.argv[1])


def optional(line):
    fields = line.split()
    return (len(fields) >= 4 and not fields[0].startswith("#")
            and not {"nofail", "noauto"}.isdisjoint(fields[3].split(",")))


new_lines = text.split("\n")[:-1]
required = [line for line in new_lines if not optional(line)]
if len(required) < len(new_lines):
    write(sys.argv[3], ("\n".join(required) + "\n").encode("utf-8", "surrogateescape"), sys.argv[3],
          like_old=False)

# An image without NetworkManager or timesyncd lacks their folders.
for mount, _ in TMPFS:
    try:
        os.makedirs(mount, exist_ok=True)
    except OSError as e:
        fail("cannot make the folder " + mount, e)
PY
# findmnt names its findings per line on standard output and sums them up on
# standard error: a refused table shows both, findings first; a passing one
# shows the sum alone. Warnings alone pass. So do errors that only nofail or
# noauto lines carry (an unplugged stick): those mounts never hold up the
# boot, which the table without them shows.
summary=$(mktemp)
pending+=("$summary")
if findings=$(findmnt --verify --tab-file "$new_fstab" 2>"$summary"); then
  cat "$summary" >&2
else
  status=$?
  refused=1
  if [ -s "$required_only" ] && findmnt --verify --tab-file "$required_only" >/dev/null 2>&1; then
    echo "note: the errors below are only on nofail or noauto lines, which do not hold up the boot" >&2
    refused=""
  fi
  if [ -n "$findings" ]; then
    printf '%s\n' "$findings" >&2
  fi
  cat "$summary" >&2
  if [ -n "$refused" ]; then
    exit "$status"
  fi
fi

# A drop-in that sudo cannot parse breaks sudo for everyone, so the rule is
# checked here and takes its place in step 6. Until then it waits under a
# name with a ".", which sudo never reads, in the same directory.
rule="/etc/sudoers.d/020_${SERVICE_NAME}"
new_rule=""
if [ -n "$operator" ]; then
  # sudo reads a word of capitals, digits and '_' that begins with a capital
  # as an alias, and ALL as everyone: such an account is named by its uid.
  who=$operator
  if [[ $operator =~ ^[A-Z][A-Z0-9_]*$ ]]; then
    who="#$(id -u -- "$operator")"
  fi
  new_rule=$(mktemp "$rule.XXXXXX")
  pending+=("$new_rule")
  rule_line=$(printf '%s ALL=(root) NOPASSWD: /usr/local/sbin/rw, /usr/local/sbin/ro, /usr/bin/systemctl restart %s, /usr/bin/systemctl stop %s, /usr/bin/systemctl start %s' \
    "$who" "$SERVICE_NAME" "$SERVICE_NAME" "$SERVICE_NAME")
  printf '%s\n' "$rule_line" > "$new_rule"
  chmod 440 "$new_rule"
  if ! visudo -cf "$new_rule" >/dev/null; then
    echo "visudo refused the sudo rule for $rule: $rule_line" >&2
    exit 1
  fi
fi

echo "1/7 swap: RAM-only zram (no writeback file)"
if [ -d /etc/rpi ]; then
  mkdir -p /etc/rpi/swap.conf.d
  printf '[Main]\nMechanism=zram\n' > /etc/rpi/swap.conf.d/ram-only.conf
  systemctl mask rpi-zram-writeback.timer rpi-zram-writeback.service >/dev/null 2>&1 || true
  rm -f /var/swap
fi
# grep reads the whole listing (no -q), so systemctl never sees a closed pipe.
if systemctl list-unit-files dphys-swapfile.service 2>/dev/null | grep '^dphys-swapfile\.service' >/dev/null \
  && systemctl is-enabled dphys-swapfile >/dev/null 2>&1; then
  systemctl disable --now dphys-swapfile >/dev/null 2>&1 || true
  rm -f /var/swap
fi

echo "2/7 housekeeping timers that write to disk: off"
for timer in apt-daily.timer apt-daily-upgrade.timer man-db.timer logrotate.timer \
  dpkg-db-backup.timer e2scrub_all.timer fstrim.timer; do
  systemctl disable --now "$timer" >/dev/null 2>&1 || true
done
if [ -d /etc/cloud ]; then
  touch /etc/cloud/cloud-init.disabled
fi

echo "3/7 journal in RAM"
mkdir -p /etc/systemd/journald.conf.d
printf '[Journal]\nStorage=volatile\nRuntimeMaxUse=16M\n' > /etc/systemd/journald.conf.d/volatile.conf

echo "4/7 fstab: read-only root + boot, tmpfs for volatile directories"
if [ -n "$backup" ]; then
  mv -fT -- "$backup" /etc/fstab.before-readonly
fi
mv -fT -- "$new_fstab" /etc/fstab

echo "5/7 maintenance helpers: sudo rw / sudo ro"
mv -fT -- "$new_rw" /usr/local/sbin/rw
mv -fT -- "$new_ro" /usr/local/sbin/ro

echo "6/7 passwordless rw / ro / service restart for the operator"
if [ -n "$new_rule" ]; then
  mv -fT -- "$new_rule" "$rule"
else
  echo "   (no operator user given; skipped)"
fi

echo "7/7 done. Reboot to apply: sudo reboot"
