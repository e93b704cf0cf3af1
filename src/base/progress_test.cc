#include "base/progress.h"

#include <gtest/gtest.h>

namespace {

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

TEST(FormatStatusTest, Table) {
  using K = ProgressView;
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
      {"wide characters count twice", View(K::kTransfer, "日本語のファイル名.txt", 5, 10, 1), 46,
       "日....txt  50%  5 B of 10 B  5 B/s  1 s left"},
      {"a narrow terminal", View(K::kTransfer, "app.zip", 5, 10, 1), 20, "app.zip ...1 s left"},
  };
  for (const auto& c : cases) {
    const std::string got = FormatStatus(c.view, c.columns);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(TextColumns(got), c.columns - 1) << c.name;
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
  p.AddTotal(100);
  ASSERT_TRUE(p.Snapshot(&v));
  EXPECT_EQ(std::make_pair(v.done, v.total), std::make_pair(int64_t{10}, int64_t{100}));
  p.Begin(ProgressView::kUnpack, "app.zip", 7);
  ASSERT_TRUE(p.Snapshot(&v));
  EXPECT_EQ(std::make_pair(v.done, v.total), std::make_pair(int64_t{0}, int64_t{7}));
  p.End();
  EXPECT_FALSE(p.Snapshot(&v));
}

}  // namespace
