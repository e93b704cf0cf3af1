/*
 * Collects replacement files under one mutex and then commits or discards them in a single pass.
 * Hold leaves at most one file per target, ReadHeld looks into a waiting file before its target
 * changes, and a refusal recorded before Install turns that pass into a discard.
 */
#include "transfer/release_stage.h"

ReleaseStage::~ReleaseStage() {
  for (Held& h : held_) h.file->Discard();
}

// Takes no lock: manifest_ is const, so the pointer holds for as long as the stage does.
const ManifestObject* ReleaseStage::Expected(const std::string& key) const {
  auto it = manifest_.objects.find(key);
  return it == manifest_.objects.end() ? nullptr : &it->second;
}

void ReleaseStage::Refuse(std::string reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!refusal_) refusal_ = std::move(reason);
}

std::optional<std::string> ReleaseStage::refusal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_;
}

void ReleaseStage::Hold(const std::string& key, const std::string& target,
                        std::unique_ptr<ReplacementFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  // The older file is discarded and the new one goes to the end: holding w, a, w installs a, then
  // w.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->target != target) {
      ++it;
      continue;
    }
    it->file->Discard();
    it = held_.erase(it);
  }
  held_.push_back(Held{key, target, std::move(file)});
}

bool ReleaseStage::ReadHeld(const std::string& target, uint64_t max_size, Status* status,
                            std::string* contents) {
  std::lock_guard<std::mutex> lock(mu_);
  contents->clear();
  for (const Held& h : held_) {
    if (h.target != target) continue;
    std::string buffer(1 << 16, '\0');
    for (int64_t at = 0;;) {
      size_t got = 0;
      *status = h.file->ReadAt(at, buffer.data(), buffer.size(), &got);
      if (!status->ok()) return true;
      contents->append(buffer.data(), got);
      if (contents->size() > max_size) {
        *status = Status::Error("read " + target + ": too large");
        contents->clear();
        return true;
      }
      // A read shorter than the buffer marks the end; a file of exactly 65536 bytes takes a second
      // read that gets 0.
      if (got < buffer.size()) return true;
      at += static_cast<int64_t>(got);
    }
  }
  return false;
}

std::vector<ReleaseStage::Missed> ReleaseStage::Install() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Missed> missed;
  if (refusal_) {
    for (Held& h : held_) h.file->Discard();
    held_.clear();
    return missed;
  }
  for (Held& h : held_) {
    // A failed commit is noted and the loop goes on, so later files are still tried.
    if (Status done = h.file->Commit(); !done.ok()) missed.push_back({h.key, done.message()});
  }
  held_.clear();
  return missed;
}
