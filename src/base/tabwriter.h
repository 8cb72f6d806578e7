// The column aligner of the client's tables: cells end at a tab, each column as wide as its
// widest cell plus two blanks, computed per block of consecutive lines that have that column.
// Text after a line's last tab is not a cell of any column and is written without filling;
// widths count runes. A line without a tab ends every block above it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::tabwriter {

// Minimum cell width 0, padding 2, blanks as filler, left-aligned. '\v' also ends a cell and
// '\f' ends a line and every block. Text between two 0xFF bytes is kept within one cell and its
// width counted without them.
class TabWriter {
 public:
  // Buffers text; the lines of finished blocks are formatted at once.
  void write(std::string_view text);

  // Formats what is buffered and returns all output not returned before.
  std::string flush();

 private:
  struct Cell {
    size_t size = 0;   // bytes in buf_
    size_t width = 0;  // runes
  };

  friend std::string align(std::string_view text);

  // Room for all of text at once, so that a long table is not copied and its memory not touched
  // again as the buffers grow.
  void reserve_for(std::string_view text);
  void append(std::string_view text);
  void update_width();
  size_t terminate_cell();
  void end_escape();
  void flush_buffered();
  void reset();
  size_t format(size_t pos, size_t line0, size_t line1);
  size_t write_lines(size_t pos, size_t line0, size_t line1);

  std::string buf_;  // cell texts without the tabs and line breaks
  size_t pos_ = 0;   // where the width of the current cell was counted up to
  Cell cell_;        // the current, unfinished cell
  bool in_escape_ = false;
  size_t line_count() const { return starts_.size(); }
  size_t line_size(size_t line) const {
    return (line + 1 < starts_.size() ? starts_[line + 1] : cells_.size()) - starts_[line];
  }
  const Cell& cell(size_t line, size_t column) const { return cells_[starts_[line] + column]; }

  // The cells of all buffered lines in one run, line i's from starts_[i] on: a table of any
  // length costs no allocation per line.
  std::vector<Cell> cells_;
  std::vector<size_t> starts_ = {0};
  std::vector<size_t> widths_;  // column widths of the blocks being formatted
  std::string out_;
};

// text aligned in one go.
std::string align(std::string_view text);

// What align gives, handed to write in pieces of some tens of kilobytes as it is made. A table
// whose every line has the same number of tabs and no other byte the aligner gives a meaning is
// written from its own text, without a copy of its cells.
void align_to(std::string_view text, const std::function<void(std::string_view)>& write);

}  // namespace ludra::tabwriter
