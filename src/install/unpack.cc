#include "install/unpack.h"

#include "install/exec.h"

Status UnpackArchive(Process& process, const std::string& path, const std::string& appos) {
  if (appos == "MAC") {
    RunProgram(process, "unzip", {"-o", path});
    return Status();
  }
  return Status::Error("open " + path + ": archive extraction is not available yet");
}
