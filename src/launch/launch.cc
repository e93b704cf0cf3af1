#include "launch/launch.h"

#include <ctime>
#include <future>
#include <memory>

#include "base/text.h"
#include "config/launch_settings.h"
#include "install/exec.h"
#include "install/unpack.h"
#include "launch/discovery_memory.h"
#include "launch/start_rules.h"
#include "launch/status_ticker.h"
#include "s3/bucket_region.h"
#include "s3/endpoint.h"
#include "s3/list_keys.h"
#include "signing/release_check.h"
#include "transfer/release_stage.h"
#include "transfer/resume.h"
#include "update/check.h"
#include "update/history.h"
#include "update/signed_release.h"

namespace {

void Say(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

// Enters the application folder derived from argument 0, unless the program
// runs from a "Temp" folder. A failure to change directory is ignored.
void EnterWorkDir(const std::string& arg0, const std::vector<std::string>& argx,
                  const LaunchContext& ctx) {
  if (StaysInInheritedDir(arg0)) return;
  const std::string path = WorkDirFromArgx(argx, ctx.style);
  Say(*ctx.out, "currentpath " + path);
  if (!path.empty()) ctx.process->ChangeDir(path);
}

// Points the S3 access at the configured proxy. The shown address never holds
// the password, also one written into PROXY itself ("user:pass@host").
void SetProxy(const LaunchSettings& s, const LaunchContext& ctx) {
  if (s.proxy.empty()) return;
  const std::string host_port = s.proxy + ":" + s.proxyport;
  std::string shown_host = host_port;
  const size_t at = host_port.rfind('@');
  if (at != std::string::npos) {
    const std::string user = host_port.substr(0, at);
    shown_host = user.substr(0, user.find(':')) + host_port.substr(at);
  }
  std::string address = "http://" + host_port;
  std::string shown = "http://" + shown_host;
  if (!s.proxyid.empty()) {
    address = "http://" + s.proxyid + ":" + s.proxypass + "@" + host_port;
    shown = "http://" + s.proxyid + "@" + shown_host;
  }
  ctx.process->SetEnv("HTTP_PROXY", address);
  Say(*ctx.out, "Proxy :" + shown);
}

// Where the run's S3 requests go: ENDPOINT's service or S3 itself, signed
// for REGION, else for the region an earlier run learnt for this bucket.
Status ChooseS3Target(const LaunchSettings& s, const LaunchContext& ctx) {
  S3Target target;
  if (!s.endpoint.empty()) {
    // The text itself is not shown: it may hold a password.
    const Status parsed = ParseEndpoint(s.endpoint, &target.service);
    if (!parsed.ok()) {
      return Status::Error("ENDPOINT is not an https://host[:port] address: " + parsed.message());
    }
  }
  std::string region = s.region;
  if (!region.empty() && !IsRegionName(region)) {
    return Status::Error("REGION is not a region name (lower-case letters, digits and \"-\")");
  }
  if (region.empty() && !s.his.empty()) {
    region = ReadRememberedRegion(*ctx.fs, RegionFileFor(s.his), s.bucket, target.service);
  }
  if (!region.empty()) {
    target.region = region;
    target.regional = target.service.empty();
  }
  ctx.s3->location->Configure(target);
  return Status();
}

// Keeps a region that the run learnt from S3 for the next run, unless the
// configuration names one. A failure to write only costs the next run the
// round trip again.
void RememberLearntRegion(const LaunchSettings& s, const S3Target& chosen,
                          const LaunchContext& ctx) {
  const S3Target now = ctx.s3->location->Current();
  if (now == chosen || !s.region.empty() || s.his.empty()) return;
  RememberRegion(*ctx.fs, RegionFileFor(s.his), s.bucket, now.service, now.region);
}

// The keys of PUBKEY, when it is set: releases must be signed by one.
Status SigningKeys(const LaunchSettings& s, std::vector<PublicKey>* keys) {
  if (s.pubkey.empty()) return Status();
  // The installed release is recorded beside the history.
  if (s.his.empty())
    return Status::Error("PUBKEY needs HIS: the installed release is kept beside it");
  return ParsePublicKeys(s.pubkey, keys);
}

// The release of this run, checked: what it may install, staged until all
// of it is checked.
struct CheckedRelease {
  std::unique_ptr<ReleaseStage> stage;
  InstalledRelease record;  // to keep once installed
  bool new_record = false;  // not the one kept already
};

Status CheckSignedRelease(const LaunchSettings& s, const std::vector<PublicKey>& keys,
                          const LaunchContext& ctx, CheckedRelease* out) {
  InstalledRelease installed;
  Status status = ReadInstalledRelease(*ctx.fs, ReleaseFileFor(s.his), &installed);
  Manifest manifest;
  if (status.ok()) {
    status =
        FetchSignedRelease(*ctx.s3, s.bucket, keys, installed, &manifest, &out->record.body_sha256);
  }
  if (!status.ok()) return status;
  out->record.version = manifest.version;
  out->new_record = out->record.version != installed.version;
  out->stage = std::make_unique<ReleaseStage>(std::move(manifest));
  return Status();
}

// A refused release changes nothing: the run goes on to start what is
// installed, or, on a first install, ends saying why.
Status RefuseRelease(const std::string& reason, bool first_install, const LaunchContext& ctx) {
  if (first_install) return Status::Error("release refused").WithDetail(reason);
  if (ctx.err != nullptr) Say(*ctx.err, "release refused: " + reason);
  return Status();
}

// Brings the application archive and the watched objects up to date and
// records their times; unpacks a renewed archive. With signing keys, only
// a release signed by one of them, checked whole before any of it is put in
// place.
Status Update(const LaunchSettings& s, const std::vector<PublicKey>& signers,
              const LaunchContext& ctx) {
  HistoryMap hismap;
  Status status = GetHis(*ctx.fs, s.his, &hismap);
  if (!status.ok()) return status;
  ctx.process->SetEnv("AWS_ACCESS_KEY_ID", s.aws);
  ctx.process->SetEnv("AWS_SECRET_ACCESS_KEY", s.sec);
  const S3Target chosen = ctx.s3->location->Current();
  // No object of the release is fetched before release.sig passes. The
  // listing fetches none, so release.sig is fetched beside it: signing costs
  // no round trip of its own.
  CheckedRelease release;
  const HistoryMap recorded = signers.empty() ? HistoryMap() : hismap;
  const bool first_install = hismap.empty();
  std::future<Status> checked;
  if (!signers.empty()) {
    checked = std::async(std::launch::async,
                         [&] { return CheckSignedRelease(s, signers, ctx, &release); });
  }
  // Each page is printed as it arrives; the run keeps only each key's name
  // and time. A failed listing holds nothing: every key is then missing.
  std::string listing_failure;
  KeyIndex keys;
  const bool listed = ListPages(
      *ctx.s3, s.bucket,
      [&](std::vector<BucketObject>& page) {
        // One write a page: a million keys are a million lines.
        std::string lines;
        for (const BucketObject& object : page) {
          lines += "key " + FormatObject(object) + "\n";
          keys.Add(object);
        }
        *ctx.out << lines << std::flush;
      },
      &listing_failure);
  if (!listed) keys.Clear();
  if (checked.valid()) {
    status = checked.get();
    if (!status.ok()) return RefuseRelease(status.message(), first_install, ctx);
  }
  ReleaseStage* stage = release.stage.get();
  const auto refused = [&] { return stage && stage->refusal(); };
  if (listed) RememberLearntRegion(s, chosen, ctx);
  RequestSlots slots(kRequestsInFlight);
  CheckContext checks{
      DownloadServices{ctx.s3, ctx.fs, ctx.out, ctx.style, &slots, ctx.progress, stage}};
  checks.archive = s.zip;
  bool newhis = false;
  status = CheckNew(s.zip, keys, hismap, s.bucket, checks, &newhis);
  // With the listing failed, the first check ends the run: every key is
  // missing. The cause is told after the panic line.
  if (!status.ok()) return status.WithDetail(listing_failure);
  if (refused()) return RefuseRelease(*stage->refusal(), first_install, ctx);
  Say(*ctx.out, newhis ? "newhis true" : "newhis false");
  // Read where its download wrote it; a release's, once all of it is in.
  const auto unpack = [&] {
    return UnpackArchive(*ctx.process, *ctx.fs, LocalFileFor(s.zip, ctx.style), s.appos, ctx.style,
                         ctx.progress);
  };
  if (newhis && !stage) {
    status = unpack();
    if (!status.ok()) return status;
  }
  bool unused;
  status = CheckNew(s.watch, keys, hismap, s.bucket, checks, &unused);
  if (!status.ok()) return status;
  if (refused()) return RefuseRelease(*stage->refusal(), first_install, ctx);
  status = CheckWatch(s.watch, keys, hismap, s.bucket, checks);
  if (!status.ok()) return status;
  if (refused()) return RefuseRelease(*stage->refusal(), first_install, ctx);
  if (stage) {
    // Every object checked: the release goes in. A file that cannot be put
    // in place is a failed download, tried again next run.
    for (const ReleaseStage::Missed& missed : stage->Install()) {
      Say(*ctx.out, "Failed to download file " + missed.why);
      auto before = recorded.find(missed.key);
      if (before == recorded.end()) {
        hismap.erase(missed.key);
      } else {
        hismap[missed.key] = before->second;
      }
      if (missed.key == s.zip) newhis = false;
    }
    if (newhis) {
      status = unpack();
      if (!status.ok()) return status;
    }
  }
  // Transfers kept by earlier runs that this run had no use for.
  SweepKept(*ctx.fs, ctx.style, checks.wanted, static_cast<int64_t>(std::time(nullptr)));
  // What the history names is on disk first: the run's downloads are made
  // durable together.
  if (checks.replaced) {
    status = ctx.fs->SyncTree(".");
    if (!status.ok()) return status;
  }
  status = SaveHis(*ctx.fs, hismap, s.his);
  // The release's version, once what it installed is on disk and recorded.
  if (status.ok() && stage && release.new_record)
    status = RecordInstalledRelease(*ctx.fs, ReleaseFileFor(s.his), release.record);
  return status;
}

}  // namespace

Status RunLaunch(const std::vector<std::string>& args, const LaunchContext& ctx) {
  Say(*ctx.out, "args " + FormatList(args));
  const std::string arg0 = args.empty() ? "" : args[0];
  const std::vector<std::string> argx = SplitArg0(arg0, ctx.style);
  EnterWorkDir(arg0, argx, ctx);

  const std::string sini = ConfigFileName(argx.back(), args.size() > 1 ? args[1] : "");
  LaunchSettings settings;
  if (!ReadLaunchSettings(*ctx.fs, sini, &settings).ok()) {
    return Status::Error(sini + "が読めません");
  }
  Say(*ctx.out, "bucket " + settings.bucket);
  const Status target = ChooseS3Target(settings, ctx);
  if (!target.ok()) return target;
  SetProxy(settings, ctx);
  std::vector<PublicKey> signers;
  if (Status keys = SigningKeys(settings, &signers); !keys.ok()) return keys;

  // A proxy script that hangs costs one start its limit, not every start.
  std::unique_ptr<DiscoveryMemory> discovery;
  if (!settings.his.empty()) {
    discovery =
        std::make_unique<DiscoveryMemory>(ctx.fs, DiscoveryFileFor(settings.his), ctx.err,
                                          [] { return static_cast<int64_t>(std::time(nullptr)); });
  }
  const UseDiscoveryMemory use_discovery(discovery.get());
  {
    // The status line lives while the files are brought up to date, and is
    // gone before the application starts or the run ends.
    StatusTicker ticker(ctx.progress, ctx.status_line);
    const OpenFilesRaised open_files;
    Status status = Update(settings, signers, ctx);
    if (!status.ok()) return status;
    if (!settings.unzip.empty()) {
      status = UnpackArchive(*ctx.process, *ctx.fs, settings.unzip, settings.appos, ctx.style,
                             ctx.progress);
      if (!status.ok()) return status;
    }
  }
  // The application's own failures are its own; one that never ran is told,
  // and the run still ends as one that started it.
  const Status started = Exec(*ctx.process, settings.cmd);
  if (!started.ok() && ctx.err != nullptr) {
    Say(*ctx.err, "cannot start the application: " + QuoteOutside(started.message()));
  }
  return Status();
}
