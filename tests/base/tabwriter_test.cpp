/*
 * Tests ludra::tabwriter. align turns tab-separated text into padded columns, align_to streams the
 * same text to a callback in pieces, and TabWriter takes writes cut anywhere and yields the
 * aligned text on flush. A column is as wide as its widest cell in the block plus two spaces, and
 * a block is a run of consecutive lines that have that column.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace ludra::tabwriter {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(TabWriterTest, AlignsPerBlock) {
  // In "two columns", "aaa" is 3 wide, so each first cell pads to 5. Widths count code points: the
  // two CJK characters and "ab" are both 2 wide and pad to 4. Cells between 0xFF bytes count
  // without those bytes: "a\tb" is 3 wide against "xx" at 2, so both reach 5. A form feed is
  // written as a line feed and starts a new block.
  const Case cases[] = {
      {"empty", "", ""},
      {"one cell", "a\tb\n", "a  b\n"},
      {"two columns", "a\tb\tc\naaa\tbb\tc\n", "a    b   c\naaa  bb  c\n"},
      {"client table", "ID\tSTATUS\tBRIEF\nabc123\tqueued\tfix the thing\nx\trunning\tother\n",
       "ID      STATUS   BRIEF\nabc123  queued   fix the thing\nx       running  other\n"},
      {"text after the last tab is not a cell", "x\tlong trailing text\nxx\ty\n",
       "x   long trailing text\nxx  y\n"},
      {"a line without tabs ends the block", "a\tb\nno tabs here\naaaa\tb\n",
       "a  b\nno tabs here\naaaa  b\n"},
      // Column 1 exists in lines 1 and 3 only: line 2 splits it into two blocks.
      {"nested blocks", "a\tb\tc\naa\tbbbbb\naaa\tbbbb\tc\n",
       "a    b  c\naa   bbbbb\naaa  bbbb  c\n"},
      {"widths in runes", "\u65e5\u672c\tx\nab\ty\n", "\u65e5\u672c  x\nab  y\n"},
      {"invalid byte is one column", "\xc3\tx\nab\ty\n", "\xc3   x\nab  y\n"},
      {"empty cells", "\ta\n\t\tb\n", "  a\n    b\n"},
      {"trailing tab pads", "a\t\nbbb\t\n", "a    \nbbb  \n"},
      {"no final line feed", "a\tb\nccc\td", "a    b\nccc  d"},
      {"lone text", "just text", "just text"},
      {"blank line ends the block", "a\tb\n\naaaa\tb\n", "a  b\n\naaaa  b\n"},
      {"vertical tab ends a cell", "a\vb\naaa\tb\n", "a    b\naaa  b\n"},
      {"form feed ends the block", "a\tb\fccc\td\n", "a  b\nccc  d\n"},
      // Text between 0xFF bytes stays in one cell and its width leaves them out.
      {"escaped text",
       "\xff"
       "a\tb\xff\tc\nxx\td\n",
       "\xff"
       "a\tb\xff  c\nxx   d\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(align(c.in), c.want) << c.name;
}

// align_to reads the commonest tables in place: it must write what align writes, whatever the form.
TEST(TabWriterTest, AlignToWritesWhatAlignWrites) {
  // With 5000 rows, align_to has to hand its output over in more than one piece.
  std::string long_table = "ID\tNAME\tCAPS\n";
  for (int i = 0; i < 5000; ++i) {
    long_table += std::to_string(i * 7919) + "\tw\u00e9rker-" + std::to_string(i) + "\tgpu, cpu\n";
  }
  const std::string cases[] = {
      "",
      "just text",
      "a\tb\n",
      "a\tb\tc\naaa\tbb\tc\n",
      "x\tlong trailing text\nxx\ty\n",
      "a\tb\nno tabs here\naaaa\tb\n",
      "a\tb\tc\naa\tbbbbb\naaa\tbbbb\tc\n",
      "\u65e5\u672c\tx\nab\ty\n",
      "\xc3\tx\nab\ty\n",
      "\ta\n\t\tb\n",
      "\t\n\t\n",
      "a\t\nbbb\t\n",
      "a\tb\nccc\td",
      "a\tb\nccc\t",
      "a\tb\nccc",
      "a\tb\n\naaaa\tb\n",
      "a\tb\n\n",
      "a\vb\naaa\tb\n",
      "a\tb\fccc\td\n",
      "\xff"
      "a\tb\xff\tc\nxx\td\n",
      "ID\tNAME\tSTATUS\tCAPS\nw1\tamy\t\t\nw3\tamy\tidle\t\nw2\tzed\t\tx, y\n",
      long_table,
  };
  for (const std::string& in : cases) {
    std::string out;
    size_t pieces = 0;
    align_to(in, [&](std::string_view piece) {
      out.append(piece);
      ++pieces;
    });
    // The pieces joined together must equal align's output. A failure prints at most the first 80
    // bytes of the input.
    EXPECT_EQ(out, align(in)) << ::testing::PrintToString(in.substr(0, 80));
    // Only the long table is required to come in several pieces; small inputs may arrive in one.
    if (in == long_table) {
      EXPECT_GT(pieces, 1u);
    }
  }
}

TEST(TabWriterTest, WritesMayCutCellsAnywhere) {
  TabWriter w;
  // The writes cut a cell ("ab" then "c") and a line, yet the result matches aligning the whole
  // text. A second flush with nothing written returns "".
  w.write("ab");
  w.write("c\td");
  w.write("\nx\t");
  w.write("y\n");
  EXPECT_EQ(w.flush(), "abc  d\nx    y\n");
  // The writer starts afresh after a flush.
  w.write("q\tr\n");
  EXPECT_EQ(w.flush(), "q  r\n");
  EXPECT_EQ(w.flush(), "");
}

TEST(TabWriterTest, FinishedBlocksAreKeptUntilFlush) {
  TabWriter w;
  w.write("a\tb\nplain\nc\t");
  w.write("d\n");
  // Output appears only at flush. The block that "plain" ended and the one after it are each
  // aligned on their own, so "a" and "c" both pad to 3.
  EXPECT_EQ(w.flush(), "a  b\nplain\nc  d\n");
}

}  // namespace
}  // namespace ludra::tabwriter
