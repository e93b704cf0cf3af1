/*
 * Checks how the status line is worded and shortened, when it is drawn, and how the counters
 * behind it are kept. The wording tests build a view by hand and pass it to FormatStatus with a
 * width, so they need neither a clock nor a terminal. One table pins exact lines, and a sweep over
 * several widths then checks the rules a shortened line must keep. The last test drives a Progress
 * object through Begin, AddDone, AddTotal and End and reads it back with Snapshot.
 */
#include "base/progress.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The elapsed time is an argument, so rates and remaining times come out the same on each run. The
// object counts matter to the batch rows and stay 0 elsewhere. A `total` of -1 stands for a length
// not yet known.
ProgressView View(ProgressView::Kind kind, std::string what, int64_t done, int64_t total,
                  double seconds, int64_t objects_done = 0, int64_t objects_total = 0) {
  ProgressView v;
  v.kind = kind;
  v.what = std::move(what);
  v.done = done;
  v.total = total;
  v.seconds = seconds;
  v.objects_done = objects_done;
  v.objects_total = objects_total;
  return v;
}

// Percentages round down: 999 of 1500 is 66.6 and prints as 66%. The time left comes from the
// unrounded rate: 100 B in 60 s prints as 1 B/s, yet the remaining 300 B at 1.67 B/s give 180 s,
// "3 min 0 s".
TEST(FormatStatusTest, Table) {
  using K = ProgressView;
  // 17 + 100 + 8 = 125 characters. In its row of 60 columns the numbers need 35, so the name is
  // cut to 24 and the line is 59 wide.
  const std::string long_key = "releases/2026/12/" + std::string(100, 'x') + "/app.zip";
  const struct {
    const char* name;
    ProgressView view;
    int columns;
    std::string want;
  } cases[] = {
      {"a transfer", View(K::kTransfer, "app.zip", 90100000, 200000000, 36), 80,
       "app.zip  45%  90.1 MB of 200.0 MB  2.5 MB/s  44 s left"},
      {"small sizes", View(K::kTransfer, "a.txt", 999, 1500, 1), 80,
       "a.txt  66%  999 B of 1.5 kB  999 B/s  1 s left"},
      {"gigabytes, hours", View(K::kTransfer, "big.iso", 1000000000, 9000000000, 1000), 80,
       "big.iso  11%  1.00 GB of 9.00 GB  1.0 MB/s  2 h 13 min left"},
      {"minutes", View(K::kTransfer, "a", 100, 400, 60), 80,
       "a  25%  100 B of 400 B  1 B/s  3 min 0 s left"},
      {"length not yet known", View(K::kTransfer, "a", 5000, -1, 2), 80, "a  5.0 kB  2.5 kB/s"},
      {"nothing yet", View(K::kTransfer, "a", 0, 100, 2), 80, "a  0%  0 B of 100 B  0 B/s"},
      {"a batch", View(K::kBatch, "", 3400000, 9000000, 2, 12, 500), 80,
       "watch list  12 of 500 objects  3.4 MB  1.7 MB/s"},
      {"unpacking", View(K::kUnpack, "app.zip", 1200, 3121, 6), 80,
       "unpacking app.zip  38%  1200 of 3121 entries  10 s left"},
      {"a long key cut in its middle", View(K::kTransfer, long_key, 5, 10, 1), 60,
       "releases/2...xxx/app.zip  50%  5 B of 10 B  5 B/s  1 s left"},
      {"wide characters count twice", View(K::kTransfer, "日本語のファイル名.txt", 5, 10, 1), 52,
       "日本語...名.txt  50%  5 B of 10 B  5 B/s  1 s left"},
      {"the rate gives way first", View(K::kTransfer, "big.bin", 4000000, 54000000, 3.5), 42,
       "big.bin  7%  4.0 MB of 54.0 MB  44 s left"},
      {"then the time left", View(K::kTransfer, "big.bin", 4000000, 54000000, 3.5), 36,
       "big.bin  7%  4.0 MB of 54.0 MB"},
      {"then the byte counts", View(K::kTransfer, "big.bin", 4000000, 54000000, 3.5), 20,
       "big.bin  7%"},
      {"then the name is cut", View(K::kTransfer, "releases/app.zip", 5, 10, 1), 20,
       "relea...pp.zip  50%"},
      {"below 20 columns the percentage alone", View(K::kTransfer, "app.zip", 5, 10, 1), 19, "50%"},
      {"a batch on a narrow terminal", View(K::kBatch, "", 3400000, 9000000, 2, 12, 500), 32,
       "watch list  12 of 500 objects"},
      {"unpacking on a narrow terminal", View(K::kUnpack, "app.zip", 1200, 3121, 6), 40,
       "unpa...p.zip  38%  1200 of 3121 entries"},
  };
  for (const auto& c : cases) {
    const std::string got = FormatStatus(c.view, c.columns);
    EXPECT_EQ(got, c.want) << c.name;
    // The last column stays free: at 42 columns a line may take 41, which the "big.bin" row fills
    // exactly. Bytes would not do as a measure, since "日" has three bytes but takes two columns.
    EXPECT_LE(TextColumns(got), c.columns - 1) << c.name;
  }
}

// At any width, every field shown is one of the full line's fields, whole:
// no number is ever cut, and the line fits.
TEST(FormatStatusTest, NumbersAreWholeAtEveryWidth) {
  using K = ProgressView;
  const std::string keys[] = {"big.bin", "日本語のファイル名と長い説明の付いた版.bin",
                              "releases/" + std::string(150, 'a') + "/big.bin"};
  // Splits a line at its gaps of two blanks. Single blanks stay inside a field, so "4.0 MB of 54.0
  // MB" is one field.
  auto fields_of = [](const std::string& line) {
    std::vector<std::string> fields;
    for (size_t at = 0; !line.empty() && at <= line.size();) {
      // After the last gap `find` gives npos, which `min` turns into the line's end; the step of 2
      // then ends the loop.
      const size_t next = std::min(line.find("  ", at), line.size());
      fields.push_back(line.substr(at, next - at));
      at = next + 2;
    }
    return fields;
  };
  for (const std::string& key : keys) {
    for (const ProgressView& view :
         {View(K::kTransfer, key, 4000000, 54000000, 3.5), View(K::kTransfer, key, 4000, -1, 2),
          View(K::kUnpack, key, 1200, 3121, 6), View(K::kBatch, "", 3400000, 0, 2, 12, 500)}) {
      // 1000 columns hold even the 167-character key uncut, so full[0] is the whole name and
      // full[1] the first number.
      const std::vector<std::string> full = fields_of(FormatStatus(view, 1000));
      for (int columns : {80, 40, 20, 10}) {
        const std::string line = FormatStatus(view, columns);
        const std::string label = key + " kind " + std::to_string(view.kind) + " at " +
                                  std::to_string(columns) + ": " + line;
        EXPECT_LE(TextColumns(line), columns - 1) << label;
        std::vector<std::string> shown = fields_of(line);
        // The name, when shown, is the first field: whole, or cut with "...".
        if (columns >= kMinStatusColumns && !shown.empty() && shown[0] != full[1]) {
          EXPECT_TRUE(shown[0] == full[0] || shown[0].find("...") != std::string::npos) << label;
          // With the name gone, the loop below sees number fields only. A line that already begins
          // with full[1] has no name to take off.
          shown.erase(shown.begin());
        }
        for (const std::string& field : shown) {
          // The search starts after the name, so a clipped number such as "4.0 MB of" matches
          // nothing and fails.
          EXPECT_NE(std::find(full.begin() + 1, full.end(), field), full.end()) << label;
        }
        // The first number (the percentage, or what stands for it) is there
        // whenever it fits.
        if (TextColumns(full[1]) <= columns - 1) {
          // "12 of 500 objects" is 17 wide, so the batch view is not held to this at 10 columns.
          EXPECT_NE(line.find(full[1]), std::string::npos) << label;
        }
      }
    }
  }
}

// A null pointer stands for an unset variable. "0" turns the line off even on a capable terminal,
// "dumb" does so on both kinds of system, and a missing TERM does so on POSIX only.
TEST(DrawsStatusLineTest, Table) {
  const struct {
    const char* progress;
    const char* term;
    bool terminal, posix, want;
  } cases[] = {
      {nullptr, "xterm-256color", true, true, true},
      {nullptr, "xterm", false, true, false},  // redirected
      {"0", "xterm", true, true, false},
      {"1", "xterm", true, true, true},
      {nullptr, "dumb", true, true, false},
      {nullptr, nullptr, true, true, false},  // POSIX without TERM
      {nullptr, nullptr, true, false, true},  // a Windows console sets no TERM
      {nullptr, "dumb", true, false, false},
      {"0", nullptr, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DrawsStatusLine(c.progress, c.term, c.terminal, c.posix), c.want)
        << (c.progress ? c.progress : "-") << " " << (c.term ? c.term : "-") << " " << c.terminal
        << c.posix;
  }
}

TEST(ProgressTest, CountsTheCurrentWork) {
  Progress p;
  ProgressView v;
  EXPECT_FALSE(p.Snapshot(&v));
  p.Begin(ProgressView::kTransfer, "k");
  p.AddDone(10);
  ASSERT_TRUE(p.Snapshot(&v));
  EXPECT_EQ(v.total, -1);  // not yet known
  // The first total replaces the -1 marker and is not added to it: the view must then show 100,
  // not 99.
  p.AddTotal(100);
  ASSERT_TRUE(p.Snapshot(&v));
  EXPECT_EQ(std::make_pair(v.done, v.total), std::make_pair(int64_t{10}, int64_t{100}));
  // A second Begin without an End starts afresh: the done count falls from 10 to 0, and the total
  // comes from the argument.
  p.Begin(ProgressView::kUnpack, "app.zip", 7);
  ASSERT_TRUE(p.Snapshot(&v));
  EXPECT_EQ(std::make_pair(v.done, v.total), std::make_pair(int64_t{0}, int64_t{7}));
  p.End();
  EXPECT_FALSE(p.Snapshot(&v));
}

}  // namespace
