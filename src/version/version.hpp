#pragma once
// Build-time identity, printed by `tidewharf version`.

namespace version {

inline constexpr const char* Version = "0.3.0";
// The source revision (40 hex digits), or "unknown" outside a git checkout.
extern const char* const Commit;
// The build time, UTC, as 2006-01-02T15:04:05Z: the commit's time in a git
// checkout (reproducible builds), else the time of the build.
extern const char* const Date;

}  // namespace version
