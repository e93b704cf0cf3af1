// Lexical path rules, shared by downloads and archive extraction. Nothing
// here touches the file system.
#ifndef LAUNCHER_BASE_PATH_H_
#define LAUNCHER_BASE_PATH_H_

#include <string>
#include <string_view>

#include "base/path_style.h"

// Cleans a path: elements are separated by "/" (and, in Windows style, by
// "\"), runs of separators count as one, "." elements are dropped, ".."
// removes the element before it (kept at the start of a relative path,
// dropped at the start of a rooted one). The result uses the style's
// separator, has no trailing separator, and is "." when nothing remains.
std::string CleanPath(std::string_view path, PathStyle style);

// Whether `path` may lead outside the folder it is taken relative to. Judged
// by the Windows rules on every platform, so an archive or key that one
// system refuses is refused everywhere: after cleaning with both separators,
// a path that begins with a separator, carries a drive ("C:") or network
// share prefix, or begins with ".." lies outside.
bool LiesOutside(std::string_view path);

// The folder part of a path with its separator, "/" or "\" ("" for a bare
// name).
std::string FolderPart(std::string_view path);

#endif  // LAUNCHER_BASE_PATH_H_
