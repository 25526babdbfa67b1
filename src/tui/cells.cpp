/*
 * Keeps an off-screen grid of styled cells and the widgets that draw into it. Text is decoded from
 * UTF-8 into characters, each given a column width, and a double-width character fills two cells,
 * the second flagged as a continuation. Every single-cell write goes through release_wide first,
 * so a wide character is never left with only one half. The widgets clip their area to the buffer
 * and build on draw_text. draw_table and draw_list also update the caller's SelectionState through
 * fit_selection, so the selection stays in view between frames.
 */
#include "tui/cells.hpp"

#include <algorithm>
#include <numeric>

namespace vesk {

// The colour is replaced only when `over` has one, and attributes are OR-ed together. Patching can
// add bold, underline or reverse but never remove them; only clear resets a cell.
Style Style::patch(const Style& over) const {
  Style out = *this;
  if (over.fg != Color::None) out.fg = over.fg;
  out.bold = bold || over.bold;
  out.underline = underline || over.underline;
  out.reverse = reverse || over.reverse;
  return out;
}

// A rectangle too small for a border gives an empty rectangle one cell in, or at its own edge when
// that side is zero. Example: {5,5,1,3} gives {6,6,0,0}.
Rect Rect::inner() const {
  if (width < 2 || height < 2)
    return {static_cast<std::uint16_t>(x + std::min<std::uint16_t>(width, 1)),
            static_cast<std::uint16_t>(y + std::min<std::uint16_t>(height, 1)), 0, 0};
  return {static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
          static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

CellBuffer::CellBuffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(static_cast<std::size_t>(width) * height) {}

// Continuation cells are skipped, so a wide character appears once in the text, and the text can
// hold fewer characters than the row has columns.
std::string CellBuffer::row_text(std::uint16_t y) const {
  std::u32string row;
  for (std::uint16_t x = 0; x < width_; ++x)
    if (!at(x, y).continuation) row.push_back(at(x, y).ch);
  return encode_utf8(row);
}

// C0 and C1 control characters take zero columns. The listed ranges take two, for example U+4E00,
// and everything else takes one.
unsigned char_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  // Combining marks and zero-width characters take no column of their own.
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || c == 0xfeff) return 0;
  const bool wide =
      (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
      (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
      (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
  return wide ? 2 : 1;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2,
    // 1110xxxx gives 3, 11110xxx gives 4. A stray continuation byte or a byte from 0xF8 up gives
    // 0, which fails below.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1fu) : len == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
    // A sequence cut short by the end of the text fails here, before any of its bytes past the end
    // are read.
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b >> 6) != 0x2) ok = false;
      c = (c << 6) | (b & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
               (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff))
      ok = false;
    // Only one byte is consumed on failure, so the bytes after it are tried again as new lead
    // bytes. A trailing E2 82 therefore gives two U+FFFD, not one.
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// The number of bytes is chosen by value range. Example: U+20AC is below 0x10000 and becomes E2 82
// AC.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    auto byte = [](char32_t v) { return static_cast<char>(v); };
    if (c < 0x80) {
      out.push_back(byte(c));
    } else if (c < 0x800) {
      out.push_back(byte(0xc0 | (c >> 6)));
      out.push_back(byte(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(byte(0xe0 | (c >> 12)));
      out.push_back(byte(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(byte(0x80 | (c & 0x3f)));
    } else {
      out.push_back(byte(0xf0 | (c >> 18)));
      out.push_back(byte(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(byte(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(byte(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

namespace {

/// `area` cut to the buffer.
Rect clip(const CellBuffer& buf, Rect area) {
  // The edges are summed as unsigned so that x + width cannot wrap at 16 bits. Example:
  // {70,0,20,5} on an 80-wide buffer gives {70,0,10,5}, and an area starting past the edge gets
  // width 0.
  const auto x = std::min(area.x, buf.width());
  const auto y = std::min(area.y, buf.height());
  const auto right = std::min<unsigned>(area.x + static_cast<unsigned>(area.width), buf.width());
  const auto bottom = std::min<unsigned>(area.y + static_cast<unsigned>(area.height), buf.height());
  return {x, y, static_cast<std::uint16_t>(right - x), static_cast<std::uint16_t>(bottom - y)};
}

/// Before cell (x, y) takes new content: a wide character it is half of is
/// blanked whole, so no lone half is left for the terminal to mis-draw.
void release_wide(CellBuffer& buf, std::uint16_t x, std::uint16_t y) {
  // The caller must pass a cell inside the buffer. If the cell is the right half of a wide
  // character, the left half's character is blanked. If it is the left half, the continuation to
  // its right is cleared.
  Cell& cell = buf.at(x, y);
  if (cell.continuation && x > 0) buf.at(static_cast<std::uint16_t>(x - 1), y).ch = U' ';
  cell.continuation = false;
  const auto next = static_cast<std::uint16_t>(x + 1);
  if (next < buf.width() && buf.at(next, y).continuation) {
    buf.at(next, y).continuation = false;
    buf.at(next, y).ch = U' ';
  }
}

// Writes outside the buffer are dropped. Only the character changes; the cell keeps its style.
void put(CellBuffer& buf, std::uint16_t x, std::uint16_t y, char32_t ch) {
  if (x < buf.width() && y < buf.height()) {
    release_wide(buf, x, y);
    buf.at(x, y).ch = ch;
  }
}

}  // namespace

void clear(CellBuffer& buf, Rect area) {
  area = clip(buf, area);
  for (std::uint16_t y = area.y; y < area.bottom(); ++y)
    for (std::uint16_t x = area.x; x < area.right(); ++x) {
      // Releasing before the reset also blanks the outer half of a wide character that straddles
      // the area's edge.
      release_wide(buf, x, y);
      buf.at(x, y) = Cell{};
    }
}

// Because styles are patched, this can add attributes to cells but cannot take them away.
void set_style(CellBuffer& buf, Rect area, const Style& style) {
  area = clip(buf, area);
  for (std::uint16_t y = area.y; y < area.bottom(); ++y)
    for (std::uint16_t x = area.x; x < area.right(); ++x)
      buf.at(x, y).style = buf.at(x, y).style.patch(style);
}

// A row below the buffer returns `x` unchanged. Zero-width characters such as combining marks are
// dropped, not attached to a cell. A character that would pass `right` stops the text: with right
// 10 and x 9, a wide character is not drawn and 9 is returned.
std::uint16_t draw_text(CellBuffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                        const Style& style, std::uint16_t right) {
  if (y >= buf.height()) return x;
  right = std::min(right, buf.width());
  for (char32_t c : decode_utf8(text)) {
    const unsigned w = char_width(c);
    if (w == 0) continue;
    if (x + w > right) break;
    release_wide(buf, x, y);
    // A wide character covers two cells, so both are released before it is written.
    if (w == 2) release_wide(buf, static_cast<std::uint16_t>(x + 1), y);
    Cell& cell = buf.at(x, y);
    cell.ch = c;
    cell.style = cell.style.patch(style);
    if (w == 2) {
      Cell& next = buf.at(static_cast<std::uint16_t>(x + 1), y);
      next.ch = U' ';
      next.continuation = true;
      next.style = next.style.patch(style);
    }
    x = static_cast<std::uint16_t>(x + w);
  }
  return x;
}

// `y` counts rows from the top of `area`, and text is cut at the area's right edge.
void draw_line(CellBuffer& buf, Rect area, std::uint16_t y, const Line& line) {
  if (y >= area.height) return;
  std::uint16_t x = area.x;
  for (const Span& span : line)
    x = draw_text(buf, x, static_cast<std::uint16_t>(area.y + y), span.text, span.style, area.right());
}

// Lines beyond the area's height are not drawn.
void draw_paragraph(CellBuffer& buf, Rect area, const std::vector<Line>& lines) {
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
    draw_line(buf, area, static_cast<std::uint16_t>(i), lines[i]);
}

// The corners are drawn after the edges so they replace the edge characters there. The title runs
// only up to last_x, so it never covers the top-right corner. The inside returned is that of the
// clipped area.
Rect draw_block(CellBuffer& buf, Rect area, std::string_view title) {
  area = clip(buf, area);
  if (area.width == 0 || area.height == 0) return area.inner();
  const std::uint16_t last_x = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t last_y = static_cast<std::uint16_t>(area.bottom() - 1);
  for (std::uint16_t x = area.x; x <= last_x; ++x) {
    put(buf, x, area.y, U'─');
    put(buf, x, last_y, U'─');
  }
  for (std::uint16_t y = area.y; y <= last_y; ++y) {
    put(buf, area.x, y, U'│');
    put(buf, last_x, y, U'│');
  }
  put(buf, area.x, area.y, U'┌');
  put(buf, last_x, area.y, U'┐');
  put(buf, area.x, last_y, U'└');
  put(buf, last_x, last_y, U'┘');
  if (area.width > 2) draw_text(buf, static_cast<std::uint16_t>(area.x + 1), area.y, title, Style{}, last_x);
  return area.inner();
}

// Example: with 10 entries, 4 visible rows, selection 9 and offset 0, the offset becomes 9+1-4 =
// 6. With no selection and offset 8, the final check lowers it to 6, so rows 6 to 9 fill the view.
// When `visible` is 0, the offset is only kept below `len`.
void fit_selection(SelectionState& state, std::size_t len, std::size_t visible) {
  if (len == 0) {
    state.selected.reset();
    state.offset = 0;
    return;
  }
  if (state.selected && *state.selected >= len) state.selected = len - 1;
  state.offset = std::min(state.offset, len - 1);
  if (state.selected && visible > 0) {
    if (*state.selected < state.offset) state.offset = *state.selected;
    if (*state.selected >= state.offset + visible) state.offset = *state.selected + 1 - visible;
  }
  // An offset kept from a shorter area would leave empty rows below the last
  // entry while entries above stay hidden; the selection stays in view.
  if (visible > 0 && len - state.offset < visible) state.offset = len > visible ? len - visible : 0;
}

// Example: widths 14(grows),16,14,24,5,12(grows) at 100 columns leave room 95 and spare 10, so
// each growing column gets +5. With no growing column, the spare columns stay blank at the right.
std::vector<std::uint16_t> column_widths(const std::vector<Column>& columns, std::uint16_t available) {
  std::vector<std::uint16_t> widths;
  if (columns.empty()) return widths;
  const unsigned gaps = static_cast<unsigned>(columns.size() - 1);
  const unsigned room = available > gaps ? available - gaps : 0;
  unsigned needed = 0;
  for (const Column& c : columns) {
    widths.push_back(c.width);
    needed += c.width;
  }
  if (room >= needed) {
    std::vector<std::size_t> growing;
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].grows) growing.push_back(i);
    if (growing.empty()) return widths;
    // Spare width shared evenly; the first growing columns take the remainder.
    const unsigned spare = room - needed;
    const auto share = static_cast<unsigned>(spare / growing.size());
    auto rest = static_cast<unsigned>(spare % growing.size());
    for (std::size_t i : growing) {
      widths[i] = static_cast<std::uint16_t>(widths[i] + share + (rest > 0 ? 1 : 0));
      if (rest > 0) --rest;
    }
    return widths;
  }
  // Each column is scaled to floor(w*room/needed), and the last column absorbs the rounding loss.
  // Example: three columns of 10 with room 10 become 3,3,4. When `available` is no more than the
  // gaps, every width is 0.
  unsigned given = 0;
  for (auto& w : widths) {
    w = static_cast<std::uint16_t>(needed == 0 ? 0 : w * room / needed);
    given += w;
  }
  widths.back() = static_cast<std::uint16_t>(widths.back() + (room - given));
  return widths;
}

// A zero-height area draws nothing and leaves `state` untouched; the other rows below the header
// are the visible ones.
void draw_table(CellBuffer& buf, Rect area, const std::vector<Column>& columns, const Style& header_style,
                const std::vector<TableRow>& rows, SelectionState& state, std::string_view symbol) {
  if (area.height == 0) return;
  const std::size_t visible = area.height - 1u;
  fit_selection(state, rows.size(), visible);
  // The gutter counts the symbol's characters, not its display columns, and is capped at the
  // area's width. It appears only when a row is selected.
  const auto gutter = static_cast<std::uint16_t>(
      state.selected ? std::min<std::size_t>(decode_utf8(symbol).size(), area.width) : 0);
  const std::vector<std::uint16_t> widths =
      column_widths(columns, static_cast<std::uint16_t>(area.width - gutter));

  // Each column is drawn from x up to its width. The next column then starts one blank column
  // later, clamped at the area's right edge.
  auto draw_cells = [&](std::uint16_t y, const std::vector<Span>& cells) {
    std::uint16_t x = static_cast<std::uint16_t>(area.x + gutter);
    for (std::size_t i = 0; i < widths.size() && i < cells.size(); ++i) {
      const auto end = static_cast<std::uint16_t>(std::min<unsigned>(x + widths[i], area.right()));
      draw_text(buf, x, y, cells[i].text, cells[i].style, end);
      x = static_cast<std::uint16_t>(std::min<unsigned>(end + 1u, area.right()));
    }
  };

  // The header style is laid over the whole row first, so the header text patches onto it.
  set_style(buf, {area.x, area.y, area.width, 1}, header_style);
  std::vector<Span> header;
  for (const Column& c : columns) header.push_back({c.header, {}});
  draw_cells(area.y, header);

  for (std::size_t i = state.offset; i < rows.size() && i - state.offset < visible; ++i) {
    const auto y = static_cast<std::uint16_t>(area.y + 1 + (i - state.offset));
    const Rect row_area{area.x, y, area.width, 1};
    set_style(buf, row_area, rows[i].style);
    draw_cells(y, rows[i].cells);
    // Reverse is patched over the row after the row's own style, so a dimmed row keeps its colour
    // while selected.
    if (state.selected == i) {
      draw_text(buf, area.x, y, symbol, {}, static_cast<std::uint16_t>(area.x + gutter));
      set_style(buf, row_area, Style{Color::None, false, false, true});
    }
  }
}

// Unlike draw_table there is no header and no gutter, so every row of the area shows an item.
void draw_list(CellBuffer& buf, Rect area, const std::vector<std::string>& items, SelectionState& state) {
  fit_selection(state, items.size(), area.height);
  for (std::size_t i = state.offset; i < items.size() && i - state.offset < area.height; ++i) {
    const auto y = static_cast<std::uint16_t>(area.y + (i - state.offset));
    draw_text(buf, area.x, y, items[i], {}, area.right());
    if (state.selected == i)
      set_style(buf, {area.x, y, area.width, 1}, Style{Color::None, false, false, true});
  }
}

}  // namespace vesk
