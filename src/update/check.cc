#include "update/check.h"

#include "base/civil_time.h"
#include "base/text.h"

std::string Modtime(const UtcTime& t) { return FormatUtcSeconds(t.seconds, 'T') + "Z"; }

Status CheckNew(const std::string& skey, const std::vector<BucketObject>& keys, HistoryMap& hismap,
                const std::string& bucket, CheckContext& ctx, bool* changed) {
  *changed = false;
  *ctx.downloads.out << "skey " << skey << "\n" << std::flush;
  const BucketObject* match = nullptr;
  for (const BucketObject& object : keys) {
    if (object.Key == skey) {
      match = &object;
      break;
    }
  }
  if (match == nullptr) return Status::Error(skey + "がBucketに見つかりません");
  // An entry without a time cannot match any recorded one; it is fetched.
  const std::string modtime = match->LastModified ? Modtime(*match->LastModified) : "";
  auto entry = hismap.find(skey);
  const bool unchanged = entry != hismap.end() && entry->second.kind == JsonValue::kString &&
                         entry->second.text == modtime && match->LastModified;
  if (unchanged || ctx.failed.count(skey)) return Status();
  bool fetched = false;
  Status status = Download(ctx.downloads, bucket, skey, &fetched);
  if (!status.ok()) return status;
  if (!fetched) {
    ctx.failed.insert(skey);
    return Status();
  }
  hismap[skey] = JsonValue::String(modtime);
  *changed = true;
  return Status();
}

Status CheckWatch(const std::string& watch, const std::vector<BucketObject>& keys,
                  HistoryMap& hismap, const std::string& bucket, CheckContext& ctx) {
  std::string contents;
  if (!ctx.downloads.fs
           ->ReadFile(LocalFileFor(watch, ctx.downloads.style), kMaxWatchListBytes, &contents)
           .ok()) {
    return Status::Error(watch + "が読めません");
  }
  for (const std::string& line : GetLines(contents)) {
    if (line.empty()) continue;
    bool unused;
    Status status = CheckNew(line, keys, hismap, bucket, ctx, &unused);
    if (!status.ok()) return status;
  }
  return Status();
}

std::vector<std::string> GetLines(std::string_view s) {
  if (s.find("\r\n") != std::string_view::npos) return SplitAll(s, "\r\n");
  if (s.find('\r') != std::string_view::npos) return SplitAll(s, "\r");
  return SplitAll(s, "\n");
}
