// The sixteen settings of a run, read from section "default" of the
// configuration file.
#ifndef LAUNCHER_CONFIG_LAUNCH_SETTINGS_H_
#define LAUNCHER_CONFIG_LAUNCH_SETTINGS_H_

#include <string>

#include "base/status.h"
#include "platform/file_system.h"

struct LaunchSettings {
  std::string aws;        // AWS_ACCESS_KEY_ID
  std::string sec;        // AWS_SECRET_ACCESS_KEY
  std::string bucket;     // BUCKET
  std::string cmd;        // CMD
  std::string zip;        // ZIP
  std::string unzip;      // UNZIP
  std::string watch;      // WATCH
  std::string appos;      // OS
  std::string his;        // HIS
  std::string proxy;      // PROXY, trimmed
  std::string proxyport;  // PROXYPORT, trimmed
  std::string proxyid;    // PROXYID, trimmed
  std::string proxypass;  // PROXYPASS, trimmed
  std::string region;     // REGION, trimmed: the region to sign for; empty: found from S3
  std::string endpoint;   // ENDPOINT, trimmed: an S3-compatible service; empty: S3 itself
  std::string pubkey;     // PUBKEY, trimmed: keys a release must be signed by; empty: none
};

// Reads `sini` and fills `*settings`. A key that is absent reads as empty
// text; so does every key when the file has no section named exactly
// "default". Fails only when the file cannot be read or parsed.
Status ReadLaunchSettings(FileSystem& fs, const std::string& sini, LaunchSettings* settings);

#endif  // LAUNCHER_CONFIG_LAUNCH_SETTINGS_H_
