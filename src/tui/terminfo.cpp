#include "tui/terminfo.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

// Last: the terminfo header defines a macro for every capability name.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace vesk {
namespace {

// The compiled form: a header of six 16-bit numbers, the names, the booleans,
// the numbers and string offsets as 16-bit little-endian values, the string
// table; then the extended capabilities with a header and a table of their own.
constexpr int COMPILED_MAGIC = 0432;
// Offsets are signed 16-bit values; curses reads no larger entry.
constexpr std::size_t MAX_TABLE = 0x7fff;
constexpr std::size_t MAX_COMPILED = 32768;
constexpr std::int16_t ABSENT = -1;

// Sixteen colours: 0-7 as "\e[3Nm", 8-15 (the bright ones) as "\e[9Nm";
// backgrounds likewise with 4 and 10.
constexpr std::string_view SIXTEEN_COLOUR_SETAF = "\x1b[%?%p1%{8}%<%t3%p1%d%e9%p1%{8}%-%d%;m";
constexpr std::string_view SIXTEEN_COLOUR_SETAB = "\x1b[%?%p1%{8}%<%t4%p1%d%e10%p1%{8}%-%d%;m";

std::optional<std::size_t> index_of(const char* const* table, std::size_t count, std::string_view cap) {
  for (std::size_t i = 0; i < count && table[i] != nullptr; ++i)
    if (cap == table[i]) return i;
  return std::nullopt;
}

void put16(std::string& out, int value) {
  const auto v = static_cast<std::uint16_t>(value);
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void pad_to_even(std::string& out, std::size_t length) {
  if (length % 2 != 0) out.push_back('\0');
}

/// Appends `text` and its terminating NUL to `table`; its offset, or none
/// when the table would outgrow the 16-bit offsets.
std::optional<int> add_to_table(std::string& table, const std::string& text) {
  const std::size_t offset = table.size();
  if (offset + text.size() + 1 > MAX_TABLE) return std::nullopt;
  table += text;
  table.push_back('\0');
  return static_cast<int>(offset);
}

/// How many leading entries of `values` to write: up to the last present one.
template <class T, class Present>
std::size_t written_count(const std::vector<T>& values, Present present) {
  std::size_t n = values.size();
  while (n > 0 && !present(values[n - 1])) --n;
  return n;
}

bool is_set(std::int8_t b) { return b != 0; }
bool is_set(std::int16_t n) { return n != ABSENT; }
bool is_set(const std::optional<std::string>& s) { return s.has_value(); }

}  // namespace

std::optional<int> TerminfoEntry::number(std::string_view cap) const {
  const std::optional<std::size_t> i = index_of(numnames, NUMCOUNT, cap);
  if (!i || *i >= numbers.size() || numbers[*i] < 0) return std::nullopt;
  return numbers[*i];
}

std::optional<std::string> TerminfoEntry::string(std::string_view cap) const {
  const std::optional<std::size_t> i = index_of(strnames, STRCOUNT, cap);
  if (!i || *i >= strings.size()) return std::nullopt;
  return strings[*i];
}

void TerminfoEntry::set_number(std::string_view cap, std::int16_t value) {
  const std::optional<std::size_t> i = index_of(numnames, NUMCOUNT, cap);
  if (!i) return;
  if (*i >= numbers.size()) numbers.resize(*i + 1, ABSENT);
  numbers[*i] = value;
}

void TerminfoEntry::set_string(std::string_view cap, std::string value) {
  const std::optional<std::size_t> i = index_of(strnames, STRCOUNT, cap);
  if (!i) return;
  if (*i >= strings.size()) strings.resize(*i + 1);
  strings[*i] = std::move(value);
}

std::optional<TerminfoEntry> load_terminfo(const char* name) {
  TERMINAL* const previous = cur_term;
  int status = 0;
  if (setupterm(name, STDOUT_FILENO, &status) != OK) {
    (void)set_curterm(previous);
    return std::nullopt;
  }
  const TERMTYPE& type = cur_term->type;
  const auto text = [](const char* s) -> std::optional<std::string> {
    // Absent is a null pointer, cancelled the pointer value -1.
    if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return std::nullopt;
    return std::string(s);
  };
  TerminfoEntry entry;
  entry.names = type.term_names;
  entry.booleans.assign(type.Booleans, type.Booleans + BOOLCOUNT);
  entry.numbers.assign(type.Numbers, type.Numbers + NUMCOUNT);
  for (std::size_t i = 0; i < STRCOUNT; ++i) entry.strings.push_back(text(type.Strings[i]));
  // The extended capabilities follow the standard ones; their names come in
  // the order booleans, numbers, strings.
  std::size_t next_name = 0;
  for (std::size_t i = type.num_Booleans - type.ext_Booleans; i < type.num_Booleans; ++i)
    entry.ext_booleans.emplace_back(type.ext_Names[next_name++], type.Booleans[i]);
  for (std::size_t i = type.num_Numbers - type.ext_Numbers; i < type.num_Numbers; ++i)
    entry.ext_numbers.emplace_back(type.ext_Names[next_name++], type.Numbers[i]);
  for (std::size_t i = type.num_Strings - type.ext_Strings; i < type.num_Strings; ++i)
    entry.ext_strings.emplace_back(type.ext_Names[next_name++], text(type.Strings[i]));
  (void)del_curterm(cur_term);
  (void)set_curterm(previous);
  return entry;
}

bool amend_for_ui(TerminfoEntry& entry, bool colours) {
  bool changed = false;
  const auto ensure = [&](std::string_view cap, std::string_view sequence) {
    const std::optional<std::string> now = entry.string(cap);
    if (now && now->find(sequence) != std::string::npos) return;
    entry.set_string(cap, std::string(sequence));
    changed = true;
  };
  ensure("smcup", "\x1b[?1049h");
  ensure("rmcup", "\x1b[?1049l");
  ensure("civis", "\x1b[?25l");
  ensure("cnorm", "\x1b[?25h");
  if (colours) {
    if (entry.number("colors").value_or(0) < 16) {
      entry.set_number("colors", 16);
      entry.set_number("pairs", static_cast<std::int16_t>(std::max(entry.number("pairs").value_or(0), 256)));
      // Curses counts colours as usable only with both of these.
      entry.set_string("setaf", std::string(SIXTEEN_COLOUR_SETAF));
      entry.set_string("setab", std::string(SIXTEEN_COLOUR_SETAB));
      changed = true;
    }
    // Default colours need a way back to them.
    if (!entry.string("op")) {
      entry.set_string("op", "\x1b[39;49m");
      changed = true;
    }
  }
  return changed;
}

std::optional<std::string> compile_terminfo(const TerminfoEntry& entry) {
  const auto present = [](const auto& v) { return is_set(v); };
  const std::size_t n_bools = written_count(entry.booleans, present);
  const std::size_t n_nums = written_count(entry.numbers, present);
  const std::size_t n_strs = written_count(entry.strings, present);

  std::string table;
  std::vector<int> offsets;
  for (std::size_t i = 0; i < n_strs; ++i) {
    if (!entry.strings[i]) {
      offsets.push_back(ABSENT);
      continue;
    }
    const std::optional<int> at = add_to_table(table, *entry.strings[i]);
    if (!at) return std::nullopt;
    offsets.push_back(*at);
  }

  std::string out;
  const std::size_t names_size = entry.names.size() + 1;
  for (const std::size_t v : {std::size_t{COMPILED_MAGIC}, names_size, n_bools, n_nums, n_strs, table.size()})
    put16(out, static_cast<int>(v));
  out += entry.names;
  out.push_back('\0');
  for (std::size_t i = 0; i < n_bools; ++i) out.push_back(static_cast<char>(entry.booleans[i]));
  pad_to_even(out, names_size + n_bools);
  for (std::size_t i = 0; i < n_nums; ++i) put16(out, entry.numbers[i]);
  for (const int offset : offsets) put16(out, offset);
  out += table;

  const std::size_t n_ext = entry.ext_booleans.size() + entry.ext_numbers.size() + entry.ext_strings.size();
  if (n_ext > 0) {
    // The string values come first in the extended table, then every name;
    // the names' offsets count from the first name.
    std::string values;
    std::vector<int> value_offsets;
    for (const auto& [cap, value] : entry.ext_strings) {
      if (!value) {
        value_offsets.push_back(ABSENT);
        continue;
      }
      const std::optional<int> at = add_to_table(values, *value);
      if (!at) return std::nullopt;
      value_offsets.push_back(*at);
    }
    const std::size_t valid_values = static_cast<std::size_t>(
        std::count_if(value_offsets.begin(), value_offsets.end(), [](int o) { return o != ABSENT; }));
    std::string names;
    std::vector<int> name_offsets;
    const auto add_name = [&](const std::string& cap) {
      const std::optional<int> at = add_to_table(names, cap);
      if (at) name_offsets.push_back(*at);
      return at.has_value();
    };
    for (const auto& [cap, value] : entry.ext_booleans)
      if (!add_name(cap)) return std::nullopt;
    for (const auto& [cap, value] : entry.ext_numbers)
      if (!add_name(cap)) return std::nullopt;
    for (const auto& [cap, value] : entry.ext_strings)
      if (!add_name(cap)) return std::nullopt;
    if (values.size() + names.size() > MAX_TABLE) return std::nullopt;

    pad_to_even(out, table.size());
    for (const std::size_t v : {entry.ext_booleans.size(), entry.ext_numbers.size(), entry.ext_strings.size(),
                                valid_values + n_ext, values.size() + names.size()})
      put16(out, static_cast<int>(v));
    for (const auto& [cap, value] : entry.ext_booleans) out.push_back(static_cast<char>(value));
    pad_to_even(out, entry.ext_booleans.size());
    for (const auto& [cap, value] : entry.ext_numbers) put16(out, value);
    for (const int offset : value_offsets) put16(out, offset);
    for (const int offset : name_offsets) put16(out, offset);
    out += values;
    out += names;
  }
  if (out.size() > MAX_COMPILED) return std::nullopt;
  return out;
}

std::string terminfo_value(std::string_view compiled) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string value = "hex:";
  for (const char c : compiled) {
    const auto byte = static_cast<unsigned char>(c);
    value.push_back(DIGITS[byte >> 4]);
    value.push_back(DIGITS[byte & 0x0f]);
  }
  return value;
}

}  // namespace vesk
