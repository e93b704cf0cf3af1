// A small success-or-failure value. The message is the exact text a user may
// see; the lowest layer that fails writes it ("open conf/app.ini: No such file
// or directory"), and only the launch sequence turns it into a fatal line.
#ifndef LAUNCHER_BASE_STATUS_H_
#define LAUNCHER_BASE_STATUS_H_

#include <string>
#include <utility>

// What kind of failure a Status is, for the callers that act on the kind;
// the message stays the user's text and is never read for it.
enum class StatusCode {
  kOk,
  kFailed,  // any other failure
  kInUse,   // another process holds the file ("<verb> <path>: in use")
  // A service's answers to a conditional or ranged request:
  kPreconditionFailed,   // 412: the object is no longer the one asked for
  kRangeNotSatisfiable,  // 416: the range lies past the object's end
};

class Status {
 public:
  Status() = default;
  static Status Error(std::string message, StatusCode code = StatusCode::kFailed) {
    return Status(std::move(message), code);
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // Diagnostic lines for a fatal failure, written after its message line:
  // what caused it when the message cannot say ("" when nothing).
  const std::string& detail() const { return detail_; }
  Status WithDetail(std::string detail) const {
    Status s = *this;
    s.detail_ = std::move(detail);
    return s;
  }

 private:
  Status(std::string message, StatusCode code) : message_(std::move(message)), code_(code) {}

  std::string message_;
  std::string detail_;
  StatusCode code_ = StatusCode::kOk;
};

#endif  // LAUNCHER_BASE_STATUS_H_
