// The objects of a signed release on their way in: what the manifest says
// each must be, and the checked new files waiting to replace their targets
// together, so that a release is installed whole or not at all.
#ifndef LAUNCHER_TRANSFER_RELEASE_STAGE_H_
#define LAUNCHER_TRANSFER_RELEASE_STAGE_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/file_system.h"
#include "signing/manifest.h"

// Thread-safe.
class ReleaseStage {
 public:
  explicit ReleaseStage(Manifest manifest) : manifest_(std::move(manifest)) {}
  // Dropped without Install, every held file is removed.
  ~ReleaseStage();

  // What the manifest says `key` must be; null when it does not name it.
  const ManifestObject* Expected(const std::string& key) const;

  // Refuses the release for `reason` (the first is kept): nothing held is
  // installed.
  void Refuse(std::string reason);
  std::optional<std::string> refusal() const;

  // A checked new file of `key` waits for the rest. Later files of the same
  // target replace it.
  void Hold(const std::string& key, const std::string& target,
            std::unique_ptr<ReplacementFile> file);

  // Reads the new file held for `target`, when there is one, up to
  // `max_size` bytes: the content that will be there once installed.
  // False when none is held.
  bool ReadHeld(const std::string& target, uint64_t max_size, Status* status,
                std::string* contents);

  // What could not be put in place: the key and why.
  struct Missed {
    std::string key;
    std::string why;
  };
  // Puts every held file in place, in the order held, unless the release
  // was refused; the files are made durable by a later SyncTree. Returns
  // those whose replacement failed (their targets stay as they were).
  std::vector<Missed> Install();

 private:
  struct Held {
    std::string key;
    std::string target;
    std::unique_ptr<ReplacementFile> file;
  };
  const Manifest manifest_;
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::vector<Held> held_;
};

#endif  // LAUNCHER_TRANSFER_RELEASE_STAGE_H_
