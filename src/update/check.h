// Deciding per object whether the bucket holds a version that the history
// has not recorded, and fetching it when so.
#ifndef LAUNCHER_UPDATE_CHECK_H_
#define LAUNCHER_UPDATE_CHECK_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "s3/bucket_object.h"
#include "transfer/download.h"
#include "update/history.h"
#include "update/key_index.h"

// Watched objects fetched at once, ahead of the one whose outcome is told,
// and the requests of a run's downloads in flight at once (the connections
// they use; RequestSlots).
inline constexpr size_t kObjectsInFlight = 16;
inline constexpr int kRequestsInFlight = 16;

// What the checks of one run share besides the listing and the history.
struct CheckContext {
  DownloadServices downloads;
  std::set<std::string> failed;  // keys whose transfer failed in this run; not tried again
  bool replaced = false;         // a download replaced a file (not yet durable)
  std::set<std::string> wanted;  // keys the run set out to fetch
  // The application archive: renewed by what changed in it when the
  // history shows an earlier copy was fetched (FetchArchiveDelta).
  std::string archive;
};

// The last-modified text recorded in the history: RFC 3339 in UTC with whole
// seconds ("2016-06-18T05:04:46Z"); a fraction of a second is dropped.
std::string Modtime(const UtcTime& time);

// Prints "skey <skey>", finds the first listing entry with exactly that key
// and compares its Modtime with the history's entry, as texts. When they
// differ (or there is no entry, or the entry is not a text) the object is
// fetched; only a successful transfer records the new time in `hismap` and
// sets `*changed`. A failed transfer leaves the history entry and the local
// file as they were. Fails with skey + "がBucketに見つかりません" when no
// entry has the key, and with a download's fatal failure.
Status CheckNew(const std::string& skey, const KeyIndex& keys, HistoryMap& hismap,
                const std::string& bucket, CheckContext& ctx, bool* changed);

// Reads the local watch list `watch` and does what CheckNew does for each of
// its non-empty lines, in order: the printed lines, the replaced files and
// the history are as if the lines were checked one after another. Up to
// kObjectsInFlight changed objects are fetched at once ahead of their turn;
// at the first failure (a missing key, a file that cannot be created)
// nothing after it replaces a file. Fails with watch + "が読めません" when
// the file cannot be read, and with the first failure of a check.
Status CheckWatch(const std::string& watch, const KeyIndex& keys, HistoryMap& hismap,
                  const std::string& bucket, CheckContext& ctx);

// Splits a text into lines at CR LF when it holds any, else at CR when it
// holds any, else at LF. Empty pieces are kept; an empty text gives one.
std::vector<std::string> GetLines(std::string_view s);

#endif  // LAUNCHER_UPDATE_CHECK_H_
