// The launcher: keeps an application's files current from an S3 bucket, then
// starts the application and waits for it.
#include <string>
#include <vector>

#include "base/text.h"
#include "launch/launch.h"
#include "platform/console.h"

namespace {

int Run(const std::vector<std::string>& args) {
  std::ostream& out = StandardOutput();
  Progress progress;
  const LaunchContext ctx{FileSystem::Default(), Process::Default(),   &out,
                          kNativePathStyle,      &DefaultS3Services(), &progress,
                          StatusLine::Default(), &StandardError()};
  const Status status = RunLaunch(args, ctx);
  out.flush();
  if (!status.ok()) {
    // Each stands on one line, whatever outside text it quotes.
    const size_t whole = std::string::npos;
    StandardError() << "panic: " << QuoteOutside(status.message(), whole) << "\n";
    if (!status.detail().empty()) StandardError() << QuoteOutside(status.detail(), whole) << "\n";
    StandardError() << std::flush;
    return 2;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
#include "platform/win32_text.h"

// The arguments as the command line gives them, argument 0 unchanged.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  return Run(args);
}
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv, argv + argc)); }
#endif
