#pragma once
// A frame composed off-screen: a grid of styled cells and the small widgets
// that draw into it (block, paragraph, table, list, clear). Nothing here
// touches the terminal, so a whole screen can be checked as text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/app.hpp"

namespace vesk {

/// A foreground colour of the 16-colour palette; None leaves the colour as it is.
enum class Color : std::uint8_t { None, Reset, Red, Green, Yellow, Blue, Cyan, DarkGray };

/// Colour and attributes of a cell or of a piece of text.
struct Style {
  Color fg = Color::None;
  bool bold = false;
  bool underline = false;
  bool reverse = false;

  /// This style with `over` laid on top: its colour when it has one, its attributes added.
  Style patch(const Style& over) const;
  bool operator==(const Style&) const = default;
};

/// One cell: a character and its style. The cell right of a double-width
/// character is a continuation and holds nothing of its own.
struct Cell {
  char32_t ch = U' ';
  Style style;
  bool continuation = false;
  bool operator==(const Cell&) const = default;
};

/// A rectangle of cells.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  /// The rectangle inside a one-cell border.
  Rect inner() const;
  bool operator==(const Rect&) const = default;
};

/// The frame: width x height cells, row by row.
class CellBuffer {
 public:
  CellBuffer(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

  /// Row `y` as UTF-8 text, continuation cells left out.
  std::string row_text(std::uint16_t y) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return static_cast<std::size_t>(y) * width_ + x;
  }
  std::uint16_t width_;
  std::uint16_t height_;
  std::vector<Cell> cells_;
};

/// A piece of text in one style.
struct Span {
  std::string text;
  Style style;
};
/// One line of text made of styled pieces.
using Line = std::vector<Span>;

/// Columns a character takes: 2 for wide East Asian characters, 0 for
/// control characters, else 1.
unsigned char_width(char32_t c);
/// UTF-8 text as characters; bytes that are not UTF-8 become U+FFFD.
std::u32string decode_utf8(std::string_view text);
/// Characters back to UTF-8.
std::string encode_utf8(std::u32string_view text);

/// Every cell of `area` blank in the default style.
void clear(CellBuffer& buf, Rect area);
/// Lays `style` over every cell of `area`.
void set_style(CellBuffer& buf, Rect area, const Style& style);
/// Writes `text` from (x, y), each cell's style patched with `style`, cut at
/// `right`; returns the column after the last character written.
std::uint16_t draw_text(CellBuffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                        const Style& style, std::uint16_t right);
/// One line at the start of row `y` of `area`, without wrapping.
void draw_line(CellBuffer& buf, Rect area, std::uint16_t y, const Line& line);
/// Lines from the top of `area`, one per row, without wrapping.
void draw_paragraph(CellBuffer& buf, Rect area, const std::vector<Line>& lines);
/// A single-line border round `area` with `title` at the left of the top
/// border; returns the inside.
Rect draw_block(CellBuffer& buf, Rect area, std::string_view title);

/// The rows shown of a list `len` long in `visible` rows: the selection is
/// kept below `len` (none when empty) and the offset moved to show it, and
/// lowered while rows below the last entry would stay empty.
void fit_selection(SelectionState& state, std::size_t len, std::size_t visible);

/// A table column: fixed width, or a minimum that grows into spare width.
struct Column {
  std::string header;
  std::uint16_t width = 0;
  bool grows = false;
};
/// A table row: its cells and a style over its whole width.
struct TableRow {
  std::vector<Span> cells;
  Style style;
};

/// Column widths for `available` columns with one blank column between
/// neighbours: spare width goes to the growing columns; when too narrow,
/// every column shrinks in proportion.
std::vector<std::uint16_t> column_widths(const std::vector<Column>& columns, std::uint16_t available);

/// A table with a header row, one row per entry and the selected row reversed
/// with `symbol` in a gutter before the first column (the gutter exists only
/// while a row is selected). Updates `state` as fit_selection does.
void draw_table(CellBuffer& buf, Rect area, const std::vector<Column>& columns, const Style& header_style,
                const std::vector<TableRow>& rows, SelectionState& state, std::string_view symbol);

/// A list of lines with the selected item reversed and no symbol; scrolls to
/// keep the selection in view.
void draw_list(CellBuffer& buf, Rect area, const std::vector<std::string>& items, SelectionState& state);

}  // namespace vesk
