// Deciding whether an object changed since the last run.
#ifndef LAUNCHER_UPDATE_CHECK_H_
#define LAUNCHER_UPDATE_CHECK_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/file_system.h"
#include "s3/bucket_object.h"
#include "update/history.h"

// Prints "skey <skey>". Fails with skey + "がBucketに見つかりません" when no
// listing entry has that key. Sets `*changed` when the object was taken as
// changed and fetched.
Status CheckNew(const std::string& skey, const std::vector<BucketObject>& keys, HistoryMap& hismap,
                const std::string& bucket, std::ostream& out, bool* changed);

// Runs CheckNew for every key named in the local watch list file `watch`;
// fails with watch + "が読めません" when the file cannot be read.
Status CheckWatch(FileSystem& fs, const std::string& watch, const std::vector<BucketObject>& keys,
                  HistoryMap& hismap, const std::string& bucket, std::ostream& out);

#endif  // LAUNCHER_UPDATE_CHECK_H_
