/*
 * Keeps the counters of one piece of work and renders a snapshot of them as a status line. Begin
 * sets up the work, the counting calls add to it, and Snapshot copies it into a ProgressView that
 * FormatStatus can format without the lock. Counting does not take the mutex, so the figures in
 * one view may be from slightly different moments. Widths are measured in terminal columns, not
 * bytes.
 */
#include "base/progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/utf8.h"

void Progress::Begin(ProgressView::Kind kind, const std::string& what, int64_t total,
                     int64_t objects) {
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = kind;
  what_ = what;
  start_ = std::chrono::steady_clock::now();
  objects_total_ = objects;
  total_known_ = total >= 0 || kind == ProgressView::kBatch;
  done_ = 0;
  total_ = total >= 0 ? total : 0;
  objects_done_ = 0;
}

void Progress::End() {
  std::lock_guard<std::mutex> lock(mu_);
  kind_ = ProgressView::kNone;
}

bool Progress::Snapshot(ProgressView* view) {
  std::lock_guard<std::mutex> lock(mu_);
  if (kind_ == ProgressView::kNone) return false;
  view->kind = kind_;
  view->what = what_;
  view->done = done_.load(std::memory_order_relaxed);
  const int64_t total = total_.load(std::memory_order_relaxed);
  // Work begun without a total reports -1 until AddTotal raises it above 0; a batch reports its
  // sum as it stands, even 0.
  view->total = total_known_ || total > 0 ? total : -1;
  view->objects_done = objects_done_.load(std::memory_order_relaxed);
  view->objects_total = objects_total_;
  view->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return true;
}

namespace {

// The ranges whose characters take two columns. U+303F lies within one of them but is a half-width
// character.
bool Wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// The characters of `text` as they stand, each with its width.
struct Char {
  // The position and length are in bytes, so cutting the text at `at` never splits a character.
  size_t at, len;
  int columns;
};

std::vector<Char> CharsOf(const std::string& text) {
  std::vector<Char> chars;
  for (size_t at = 0; at < text.size();) {
    char32_t c;
    size_t len;
    // An invalid sequence counts as one column. The loop relies on `len` being at least 1 then
    // too, or it would not advance.
    const bool valid = DecodeUtf8(text, at, &c, &len);
    chars.push_back({at, len, valid && Wide(c) ? 2 : 1});
    at += len;
  }
  return chars;
}

// `text` in at most `columns` columns: whole when it fits, else its start
// and end around "...".
std::string FitMiddle(const std::string& text, int columns) {
  if (TextColumns(text) <= columns) return text;
  // The dots take three columns, and each side needs at least one.
  if (columns < 5) return "";
  const std::vector<Char> chars = CharsOf(text);
  // The odd column goes to the end of the name: in 10 columns "abcdefghijkl" becomes "abc...ijkl".
  // A wide character that would overrun its side is left out, so the result can be a column
  // narrower.
  const int room = columns - 3, head_room = room / 2, tail_room = room - head_room;
  size_t head = 0;
  for (int used = 0; head < chars.size() && used + chars[head].columns <= head_room; ++head) {
    used += chars[head].columns;
  }
  size_t tail = chars.size();
  // Stopping at `head` keeps the two parts from overlapping.
  for (int used = 0; tail > head && used + chars[tail - 1].columns <= tail_room; --tail) {
    used += chars[tail - 1].columns;
  }
  const size_t tail_at = tail < chars.size() ? chars[tail].at : text.size();
  return text.substr(0, head < chars.size() ? chars[head].at : text.size()) + "..." +
         text.substr(tail_at);
}

std::string Bytes(int64_t n) {
  char buf[32];
  if (n < 1000) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(n) / 1e3);
  } else if (n < 1000ll * 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1e9);
  }
  return buf;
}

std::string Duration(double seconds) {
  // Rounding comes before the choice of units, so 59.6 gives "1 min 0 s", not "60 s".
  const long long s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// "45%", and the time left at the rate so far, when both can be told.
std::string ShareAndTimeLeft(int64_t done, int64_t total, double seconds, std::string* left) {
  // An empty share tells the caller that the total is unknown, and a count takes its place.
  if (total <= 0) return "";
  const int64_t share = std::min<int64_t>(100, done * 100 / total);
  // With 90 of 200 done in 36 seconds, the remaining 110 take 110 * 36 / 90 = 44 seconds.
  // Otherwise `left` stays as it was, and the caller shows no time.
  if (done > 0 && seconds > 0 && done < total) {
    *left =
        Duration(static_cast<double>(total - done) * seconds / static_cast<double>(done)) + " left";
  }
  return std::to_string(share) + "%";
}

}  // namespace

bool DrawsStatusLine(const char* launcher_progress, const char* term, bool terminal, bool posix) {
  if (!terminal || (launcher_progress != nullptr && std::string(launcher_progress) == "0")) {
    return false;
  }
  if (term == nullptr) return !posix;
  return std::string(term) != "dumb";
}

int TextColumns(const std::string& text) {
  int columns = 0;
  for (const Char& c : CharsOf(text)) columns += c.columns;
  return columns;
}

std::string FormatStatus(const ProgressView& v, int columns) {
  // Each field after the name, with the rank in which it gives way on a
  // narrow terminal (0: never). A field is shown whole or not at all, so no
  // number is ever cut; only the name is.
  struct Field {
    std::string text;
    int gives_way;
  };
  // The order of these ranks is the order in which fields give way, as rest_without compares them;
  // the order on the line is that of the push_back calls.
  enum { kNever = 0, kRate = 1, kLeft = 2, kCounts = 3 };
  std::vector<Field> fields;
  std::string left;
  // The average since the work began, not the speed of the moment.
  const double rate = v.seconds > 0 ? static_cast<double>(v.done) / v.seconds : 0;
  std::string what = v.what;
  switch (v.kind) {
    case ProgressView::kNone:
      return "";
    case ProgressView::kTransfer: {
      // Without a percentage the byte count becomes the field that never gives way, so something
      // always remains to show.
      const std::string share = ShareAndTimeLeft(v.done, v.total, v.seconds, &left);
      if (!share.empty()) fields.push_back({share, kNever});
      fields.push_back({v.total > 0 ? Bytes(v.done) + " of " + Bytes(v.total) : Bytes(v.done),
                        share.empty() ? kNever : kCounts});
      fields.push_back({Bytes(static_cast<int64_t>(rate)) + "/s", kRate});
      break;
    }
    case ProgressView::kBatch:
      what = "watch list";
      fields.push_back(
          {std::to_string(v.objects_done) + " of " + std::to_string(v.objects_total) + " objects",
           kNever});
      fields.push_back({Bytes(v.done), kCounts});
      fields.push_back({Bytes(static_cast<int64_t>(rate)) + "/s", kRate});
      break;
    case ProgressView::kUnpack: {
      what = "unpacking " + v.what;
      const std::string share = ShareAndTimeLeft(v.done, v.total, v.seconds, &left);
      if (!share.empty()) fields.push_back({share, kNever});
      fields.push_back({std::to_string(v.done) + " of " + std::to_string(v.total) + " entries",
                        share.empty() ? kNever : kCounts});
      break;
    }
  }
  if (!left.empty()) fields.push_back({left, kLeft});
  const int width = columns - 1;
  // The fields that never give way, alone: the percentage (or what stands
  // for it) is all a very narrow terminal shows.
  auto rest_without = [&](int up_to) {
    // Each field brings two spaces before it, which are cut off again with substr(2) when no name
    // precedes them. Every kind that gets here has a kNever field, so the result is never empty.
    std::string rest;
    for (const Field& f : fields) {
      if (f.gives_way == kNever || f.gives_way > up_to) rest += "  " + f.text;
    }
    return rest;
  };
  if (width < kMinStatusColumns - 1) {
    const std::string essential = rest_without(kCounts);
    return TextColumns(essential) - 2 <= width ? essential.substr(2) : "";
  }
  // The name keeps up to this many columns before any field gives way.
  constexpr int kNameColumns = 10;
  // A name shorter than 10 columns asks only for its own width.
  const int name_wants = std::min(TextColumns(what), kNameColumns);
  // Each round drops one more rank, and the last takes whatever room is left. For "app.zip  45%
  // 90.1 MB of 200.0 MB  2.5 MB/s  44 s left" in 50 columns, the fields take 47 of the 49 usable,
  // leaving 2 where the name wants 7. Without the rate they take 37, and the name fits in the 12
  // left.
  for (int up_to = 0; up_to <= kCounts; ++up_to) {
    const std::string rest = rest_without(up_to);
    const int room = width - TextColumns(rest);
    if (room >= name_wants || up_to == kCounts) {
      const std::string name = FitMiddle(what, room);
      if (!name.empty()) return name + rest;
      // The name was dropped because fewer than 5 columns were left for it; the fields stand alone
      // if they fit.
      return TextColumns(rest) - 2 <= width ? rest.substr(2) : "";
    }
  }
  return "";
}
