// Fetching one object of the bucket into its local file: ranged GetObject
// requests of 5 MiB, up to five at a time, written at their offsets into a
// new file that replaces the local file only when every part arrived.
#ifndef LAUNCHER_UPDATE_DOWNLOAD_H_
#define LAUNCHER_UPDATE_DOWNLOAD_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "base/status.h"
#include "platform/file_system.h"
#include "platform/path_style.h"
#include "s3/s3_client.h"

inline constexpr int64_t kPartSize = 5 * 1024 * 1024;
inline constexpr int kParallelParts = 5;

// What a transfer needs. Pointers are borrowed.
struct DownloadServices {
  const S3Services* s3;
  FileSystem* fs;
  std::ostream* out;  // the outcome line
  PathStyle style;
};

// The local path of an object key: the key itself, with "/" written as "\"
// in Windows style.
std::string LocalPathFor(const std::string& key, PathStyle style);

// The file a download of `key` writes: its local path, cleaned ("a/../x" is
// "x"); a key ending in a separator stays as it is (and fails as a folder).
std::string LocalFileFor(const std::string& key, PathStyle style);

// Fetches `skey` into its local path (S3Download). `*fetched` tells whether
// the transfer succeeded.
Status Download(const DownloadServices& services, const std::string& bucket,
                const std::string& skey, bool* fetched);

// Fetches `s3key` of `sbucket` into `filename` and prints "Downloaded file
// <filename> <n> bytes" or "Failed to download file <error text>". A failed
// transfer leaves the local file as it was and is no failure of this call.
// Fails, before any request, with "Failed to create file" + the file layer's
// text when `filename` cannot be written or lies outside the working
// directory.
Status S3Download(const DownloadServices& services, const std::string& sbucket,
                  const std::string& s3key, const std::string& filename, bool* fetched);

#endif  // LAUNCHER_UPDATE_DOWNLOAD_H_
