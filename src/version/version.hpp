#pragma once
// Build-time identity, printed by `tidewharf version`.

// Version, the release number, written once in the top-level CMakeLists.txt.
#include "version/version_number.hpp"

namespace version {

// The source revision (40 hex digits), or "unknown" outside a git checkout.
extern const char* const Commit;
// The time, UTC, as 2006-01-02T15:04:05Z, of the first build of this
// commit in the build directory (later builds of the same commit keep it).
extern const char* const Date;

}  // namespace version
