// A small success-or-failure value. The message is the exact text a user may
// see; the lowest layer that fails writes it ("open conf/app.ini: No such file
// or directory"), and only the launch sequence turns it into a fatal line.
#ifndef LAUNCHER_BASE_STATUS_H_
#define LAUNCHER_BASE_STATUS_H_

#include <string>
#include <utility>

class Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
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
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  std::string detail_;
  bool failed_ = false;
};

#endif  // LAUNCHER_BASE_STATUS_H_
