#pragma once
// A configuration's "morvex-build" as the engine compares it. Three places
// compare it three ways, and each way is kept as it is, because stored
// configurations sit right at the thresholds (2.89, 2.899, 2.9, 3.1):
//  - the entry and the ".pm" check: trunc(build * 100 + 0.1);
//  - the load and the upgrade: trunc(float(build + 0.001) * 100), the float
//    being what the data manager keeps as the build number;
//  - the element-count check: the kept float below 2.89f.
// A build that is not a number counts as missing (1.3); a huge one is in
// the future. No out-of-range float is ever cast to an integer.
#include <cmath>
#include <cstdint>
#include <limits>

namespace ZUDLib {

constexpr float kDefaultBuild = 1.3f;

// The build as read: NaN becomes the default.
inline float SaneBuild(float build) {
    return std::isnan(build) ? kDefaultBuild : build;
}

// trunc(value), held at the ends of the int32 range.
inline int32_t TruncatedCode(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Entry and ".pm" check.
inline int32_t EntryBuildCode(float build) {
    return TruncatedCode(double(SaneBuild(build)) * 100.0 + 0.1);
}

// The float the load keeps as the build number.
inline float LoadBuildNumber(float build) {
    return static_cast<float>(double(SaneBuild(build)) + 0.001);
}

// Load and upgrade, from the kept build number.
inline int32_t LoadBuildCode(float keptBuild) {
    return TruncatedCode(double(SaneBuild(keptBuild)) * 100.0);
}

// The element-count check runs from build 2.89 on.
inline bool ElementCountChecked(float keptBuild) {
    return !(SaneBuild(keptBuild) < 2.89f);
}

} // namespace ZUDLib
