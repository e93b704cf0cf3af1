// libFuzzer target: any bytes as an archive must extract or fail with a
// message, never write outside the destination, and never allocate by a
// declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "install/unpack.h"

namespace {

// Reads straight from the fuzzer's buffer without copying it, so the buffer has to outlive the
// object.
class MemoryFile : public RandomAccessFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  // Reading at or past the end succeeds with 0 bytes, and a read across it is cut short: size 10,
  // offset 8 and n 4 give 2. The subtraction cannot wrap, as offset is below size_ there.
  Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) override {
    *got = offset >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (*got) std::memcpy(buf, data_ + offset, *got);
    return Status();
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Accepts writes of any length and stores nothing, so an archive that unpacks to a great size
// costs no memory here. Reading back finds an empty file.
class NullOutput : public ReplacementFile {
 public:
  Status WriteAt(int64_t, std::string_view) override { return Status(); }
  Status ReadAt(int64_t, char*, size_t, size_t* got) override {
    *got = 0;
    return Status();
  }
  Status Flush() override { return Status(); }
  Status SetLength(int64_t) override { return Status(); }
  Status KeepAs(const std::string&) override { return Status::Error("no"); }
  void Discard() override {}
  Status Commit() override { return Status(); }
};

// Serves the one archive and swallows everything written; aborts when a path
// to write would leave the destination.
class SandboxFileSystem : public FileSystem {
 public:
  SandboxFileSystem(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Status ReadFile(const std::string&, uint64_t, std::string*) override {
    return Status::Error("no");
  }
  bool Exists(const std::string&) override { return false; }
  Status CreateReplacement(const std::string& path, const ReplaceOptions&,
                           std::unique_ptr<ReplacementFile>* f) override {
    // Checked when the file is requested, before a byte is written to it.
    Check(path);
    *f = std::make_unique<NullOutput>();
    return Status();
  }
  Status SyncTree(const std::string&) override { return Status(); }
  Status SyncFolder(const std::string&) override { return Status(); }
  Status ListFolder(const std::string&, size_t, std::vector<std::string>*) override {
    return Status::Error("no");
  }
  Status Remove(const std::string&) override { return Status::Error("no"); }
  // The path is ignored: whatever is opened is the fuzzer's input.
  Status OpenRandomAccess(const std::string&, std::unique_ptr<RandomAccessFile>* f) override {
    *f = std::make_unique<MemoryFile>(data_, size_);
    return Status();
  }
  Status MakeDirs(const std::string& path, unsigned) override {
    Check(path);
    return Status();
  }

 private:
  // Aborting makes libFuzzer report the input as a crash; a returned error would pass as an
  // ordinary refusal.
  static void Check(const std::string& path) {
    if (LiesOutside(path)) std::abort();
  }
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SandboxFileSystem fs(data, size);
  // The result is dropped because failing is as acceptable as extracting.
  UnzipApp(fs, "a.zip", PathStyle::kPosix);
  return 0;
}
