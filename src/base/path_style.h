// Which platform's path and command-line rules a pure function applies. The
// rules themselves are plain functions so that both are tested everywhere.
#ifndef LAUNCHER_BASE_PATH_STYLE_H_
#define LAUNCHER_BASE_PATH_STYLE_H_

enum class PathStyle { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

// The separator the platform writes between path elements.
inline char PathSeparator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

#endif  // LAUNCHER_BASE_PATH_STYLE_H_
