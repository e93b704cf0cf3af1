// The launcher: keeps an application's files current from an S3 bucket, then
// starts the application and waits for it.
#include <iostream>
#include <string>
#include <vector>

#include "launch/launch.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const LaunchContext ctx{FileSystem::Default(), Process::Default(), &std::cout, kNativePathStyle,
                          &DefaultS3Services()};
  const Status status = RunLaunch(args, ctx);
  std::cout.flush();
  if (!status.ok()) {
    std::cerr << "panic: " << status.message() << "\n" << std::flush;
    return 2;
  }
  return 0;
}
