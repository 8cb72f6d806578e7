#include "base/tabwriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace ludra::tabwriter {
namespace {

constexpr size_t kPadding = 2;
constexpr char kEscape = '\xff';

// What a byte is to a table read in place.
constexpr uint8_t kText = 0, kTab = 1, kLineBreak = 2, kHigh = 3, kOther = 4;
constexpr std::array<uint8_t, 256> kKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0x80; c < 256; ++c) kinds[c] = kHigh;
  kinds['\t'] = kTab;
  kinds['\n'] = kLineBreak;
  kinds['\v'] = kinds['\f'] = kinds[0xff] = kOther;
  return kinds;
}();

// Whether text holds a byte beyond ASCII.
bool HasHighByte(std::string_view text) {
  size_t i = 0;
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// The first tab in [p, end); there is one.
const char* NextTab(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time; the flag of the lowest tab in a word is always a true one.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighBits = 0x8080808080808080ULL;
    for (uint64_t word; end - p >= 8; p += 8) {
      std::memcpy(&word, p, 8);
      const uint64_t tabs = word ^ (kOnes * '\t');
      if (const uint64_t found = (tabs - kOnes) & ~tabs & kHighBits; found != 0) {
        return p + std::countr_zero(found) / 8;
      }
    }
  }
  return static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
}

// The width the aligner counts for a cell; high tells whether it holds a byte beyond ASCII.
size_t Width(std::string_view cell, bool high) {
  return high ? utf8::rune_count(cell) : cell.size();
}

// A table read in place: a line break ends a line, a tab a cell, and each cell's width is counted
// as it is passed. each(cell, width, last) sees every cell in order, last for a line's last one
// (the text after its last tab), and line_end(broken) the end of each line (broken: it ended with
// a line break). Stops at the first byte of another meaning and gives false; so does a text that
// ends in a tab, whose last cell the aligner drops.
template <class Each, class LineEnd>
bool ForEachCell(std::string_view text, Each each, LineEnd line_end) {
  size_t begin = 0;
  bool high = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Past plain text eight bytes at a time: a byte below 0x20 or from 0x80 is flagged, and the
    // flag of the lowest such byte is always a true one.
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kSpaces = 0x2020202020202020ULL, kHighBits = 0x8080808080808080ULL;
      for (uint64_t word; i + 8 <= text.size(); i += 8) {
        std::memcpy(&word, text.data() + i, 8);
        if (const uint64_t flags = ((word - kSpaces) | word) & kHighBits; flags != 0) {
          i += static_cast<size_t>(std::countr_zero(flags)) / 8;
          break;
        }
      }
    }
    if (i >= text.size()) break;
    const uint8_t kind = kKinds[static_cast<unsigned char>(text[i])];
    if (kind == kText) continue;
    if (kind == kHigh) {
      high = true;
      continue;
    }
    if (kind == kOther) return false;
    std::string_view cell = text.substr(begin, i - begin);
    each(cell, Width(cell, high), kind == kLineBreak);
    if (kind == kLineBreak) line_end(true);
    begin = i + 1;
    high = false;
  }
  if (begin < text.size()) {
    std::string_view cell = text.substr(begin);
    each(cell, Width(cell, high), true);
    line_end(false);
  }
  return text.empty() || text.back() != '\t';
}

// The widths of a table whose every line has the same number of tabs, at least one, and no byte
// of another meaning: each column is then one block over all lines. Nothing otherwise.
std::optional<std::vector<size_t>> UniformWidths(std::string_view text) {
  std::vector<size_t> widths;
  size_t column = 0;
  bool first_line = true, uniform = true;
  const bool plain = ForEachCell(
      text,
      [&](std::string_view, size_t width, bool last) {
        if (last) return;
        if (first_line) widths.push_back(0);
        if (column >= widths.size()) {
          uniform = false;
          return;
        }
        widths[column] = std::max(widths[column], width + kPadding);
        ++column;
      },
      [&](bool) {
        if (column != widths.size()) uniform = false;
        column = 0;
        first_line = false;
      });
  if (!plain || !uniform || widths.empty()) return std::nullopt;
  return widths;
}

}  // namespace

void TabWriter::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TabWriter::update_width() {
  cell_.width += utf8::rune_count(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::terminate_cell() {
  cells_.push_back(cell_);
  cell_ = Cell{};
  return cells_.size() - starts_.back();
}

void TabWriter::end_escape() {
  update_width();
  cell_.width -= 2;  // the escape bytes take no room
  pos_ = buf_.size();
  in_escape_ = false;
}

void TabWriter::write(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_escape_) {
      if (ch == kEscape) {
        append(text.substr(n, i + 1 - n));
        n = i + 1;
        end_escape();
      }
      continue;
    }
    if (ch == '\t' || ch == '\v' || ch == '\n' || ch == '\f') {
      append(text.substr(n, i - n));
      update_width();
      n = i + 1;
      const size_t cells = terminate_cell();
      if (ch == '\n' || ch == '\f') {
        starts_.push_back(cells_.size());
        // A line of one cell takes no part in any column, so nothing above it can change.
        if (ch == '\f' || cells == 1) flush_buffered();
      }
    } else if (ch == kEscape) {
      append(text.substr(n, i - n));
      update_width();
      n = i;
      in_escape_ = true;
    }
  }
  append(text.substr(n));
}

std::string TabWriter::flush() {
  flush_buffered();
  return std::exchange(out_, std::string());
}

void TabWriter::flush_buffered() {
  if (cell_.size > 0) {
    if (in_escape_) end_escape();
    terminate_cell();
  }
  format(0, 0, line_count());
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  in_escape_ = false;
  cells_.clear();
  starts_.assign(1, 0);
  widths_.clear();
}

// Formats lines [line0, line1) whose text starts at buf_[pos]; returns the position after them.
// Column blocks nest: a block of column k is a run of consecutive lines that have a cell in
// column k (the last cell of a line is in no column), and it is split further for column k+1.
size_t TabWriter::format(size_t pos, size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t row = line0; row < line1; ++row) {
    if (column + 1 >= line_size(row)) continue;
    pos = write_lines(pos, line0, row);
    line0 = row;
    size_t width = 0;
    for (; row < line1 && column + 1 < line_size(row); ++row) {
      width = std::max(width, cell(row, column).width + kPadding);
    }
    widths_.push_back(width);
    pos = format(pos, line0, row);
    widths_.pop_back();
    line0 = row;
    if (row == line1) break;
  }
  return write_lines(pos, line0, line1);
}

size_t TabWriter::write_lines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const size_t cells = line_size(i);
    for (size_t j = 0; j < cells; ++j) {
      const Cell& c = cell(i, j);
      out_.append(buf_, pos, c.size);
      pos += c.size;
      if (j < widths_.size() && widths_[j] > c.width) out_.append(widths_[j] - c.width, ' ');
    }
    if (i + 1 == line_count()) {
      // The last buffered line has no line break yet.
      out_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      out_.push_back('\n');
    }
  }
  return pos;
}

void TabWriter::reserve_for(std::string_view text) {
  // Bounds rather than counts: room that is never used is never touched, so it costs nothing.
  buf_.reserve(buf_.size() + text.size());
  cells_.reserve(cells_.size() + text.size() + 1);
  starts_.reserve(starts_.size() + text.size() + 1);
  // Each cell gains at most its column's width; three times the text is room enough for most.
  out_.reserve(out_.size() + 3 * text.size());
}

std::string align(std::string_view text) {
  TabWriter w;
  w.reserve_for(text);
  w.write(text);
  return w.flush();
}

void align_to(std::string_view text, const std::function<void(std::string_view)>& write) {
  const std::optional<std::vector<size_t>> widths = UniformWidths(text);
  if (!widths) {
    write(align(text));
    return;
  }
  // The text is known to hold nothing but cells, tabs and line breaks now: each line is written
  // straight into a buffer with room for it, its padding and some slack, handed on when full.
  // Short cells and fillings are copied sixteen bytes at a time, what is more going into the slack.
  constexpr size_t kPiece = 64 * 1024, kStep = 16;
  static constexpr char kBlanks[kStep + 1] = "                ";
  size_t padding = 0;
  for (size_t w : *widths) padding += w;
  const size_t slack = 2 * kStep;
  std::string out(kPiece, '\0');
  size_t used = 0;
  const char* const text_end = text.data() + text.size();
  for (size_t at = 0; at < text.size();) {
    const char* line = text.data() + at;
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', text.size() - at));
    const size_t size =
        line_end != nullptr ? static_cast<size_t>(line_end - line) : text.size() - at;
    const bool high = HasHighByte(std::string_view(line, size));
    if (used + size + padding + 1 + slack > out.size()) {
      write(std::string_view(out).substr(0, used));
      used = 0;
      if (size + padding + 1 + slack > out.size()) out.resize(size + padding + 1 + slack);
    }
    char* o = out.data() + used;
    const char* cell = line;
    for (size_t w : *widths) {
      const char* tab = NextTab(cell, line + size);
      const size_t n = static_cast<size_t>(tab - cell);
      if (n <= kStep && text_end - cell >= static_cast<ptrdiff_t>(kStep)) {
        std::memcpy(o, cell, kStep);
      } else {
        std::memcpy(o, cell, n);
      }
      o += n;
      const size_t fill = w - Width(std::string_view(cell, n), high);
      if (fill <= kStep) {
        std::memcpy(o, kBlanks, kStep);
      } else {
        std::memset(o, ' ', fill);
      }
      o += fill;
      cell = tab + 1;
    }
    const size_t rest = static_cast<size_t>(line + size - cell);
    std::memcpy(o, cell, rest);
    o += rest;
    if (line_end != nullptr) *o++ = '\n';
    used = static_cast<size_t>(o - out.data());
    at += size + 1;
  }
  if (used > 0) write(std::string_view(out).substr(0, used));
}

}  // namespace ludra::tabwriter
