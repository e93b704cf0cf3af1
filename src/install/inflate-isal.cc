/*
 * Implements RawInflater and UpdateCrc32 with ISA-L. The caller alternates Feed and Run on one
 * inflate state, which keeps the unread input and the history between calls.
 */
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "install/inflate.h"

namespace {

class IsalInflater : public RawInflater {
 public:
  IsalInflater() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;  // raw DEFLATE, no header or check
  }

  void Feed(const char* data, size_t n) override {
    state_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    state_.avail_in = static_cast<uint32_t>(n);
    fed_ += n;
  }
  size_t InputLeft() const override { return state_.avail_in; }
  // Derived from the total handed over, less what is unread: 100 bytes fed with 30 left gives 70.
  uint64_t Consumed() const override { return fed_ - state_.avail_in; }

  Result Run(char* out, size_t cap, size_t* produced) override {
    state_.next_out = reinterpret_cast<uint8_t*>(out);
    state_.avail_out = static_cast<uint32_t>(cap);
    const int rc = isal_inflate(&state_);
    *produced = cap - state_.avail_out;
    // Negative codes are errors; running out of input or output is not, and gives kOk until the
    // last block is finished.
    if (rc < 0) return Result::kCorrupt;
    return state_.block_state == ISAL_BLOCK_FINISH ? Result::kEnd : Result::kOk;
  }

 private:
  inflate_state state_;
  uint64_t fed_ = 0;
};

}  // namespace

std::unique_ptr<RawInflater> NewRawInflater() { return std::make_unique<IsalInflater>(); }

uint32_t UpdateCrc32(uint32_t crc, const char* data, size_t n) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data), n);
}
