/*
 * Parses the configuration file and copies the settings of section "default" into the caller's
 * struct, with references expanded; the proxy and service values are trimmed once more.
 */
#include "config/launch_settings.h"

#include "base/utf8.h"
#include "config/ini.h"

Status ReadLaunchSettings(FileSystem& fs, const std::string& sini, LaunchSettings* settings) {
  ConfigDocument doc;
  Status status = ParseConfig(fs, sini, &doc);
  // Leaves before the reset below, so a failed read does not touch the caller's settings.
  if (!status.ok()) return status;
  *settings = LaunchSettings();
  const ConfigSection* section = FindSection(doc, "default");
  if (section == nullptr) return Status();
  auto read = [&](std::string_view key) { return SettingText(doc, *section, key); };
  // Quoting with ` keeps outer blanks, so a value such as "` 3128 `" still needs a trim here.
  auto read_trimmed = [&](std::string_view key) { return std::string(TrimSpace(read(key))); };
  settings->aws = read("AWS_ACCESS_KEY_ID");
  settings->sec = read("AWS_SECRET_ACCESS_KEY");
  settings->bucket = read("BUCKET");
  settings->cmd = read("CMD");
  settings->zip = read("ZIP");
  settings->unzip = read("UNZIP");
  settings->watch = read("WATCH");
  settings->appos = read("OS");
  settings->his = read("HIS");
  settings->proxy = read_trimmed("PROXY");
  settings->proxyport = read_trimmed("PROXYPORT");
  settings->proxyid = read_trimmed("PROXYID");
  settings->proxypass = read_trimmed("PROXYPASS");
  settings->region = read_trimmed("REGION");
  settings->endpoint = read_trimmed("ENDPOINT");
  settings->pubkey = read_trimmed("PUBKEY");
  return Status();
}
