// A stream buffer that collects text and hands it on whole at each flush,
// so that one line (or one page of lines) is one write. Both platforms'
// standard streams are made of it.
#ifndef LAUNCHER_PLATFORM_FLUSHED_BUF_H_
#define LAUNCHER_PLATFORM_FLUSHED_BUF_H_

#include <streambuf>
#include <string>

class FlushedBuf : public std::streambuf {
 protected:
  // Writes `bytes` out; false when they could not all be written.
  virtual bool WriteOut(const std::string& bytes) = 0;

  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += static_cast<char>(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    if (pending_.empty()) return 0;
    const bool ok = WriteOut(pending_);
    pending_.clear();
    return ok ? 0 : -1;
  }

 private:
  std::string pending_;
};

#endif  // LAUNCHER_PLATFORM_FLUSHED_BUF_H_
