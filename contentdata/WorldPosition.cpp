/*
 * Stores world positions as a tile index plus offsets in that tile, and works on them. Normalize
 * moves whole tiles between the x and y offsets and the tile index. Comparisons, differences and
 * Lerp first express one position in the other's tile through RelativeTo. The normalised flag is
 * shared state: Offset, Lerp, RotateAround and SnapNearest clear it, Normalize sets it, and
 * GridCell normalises only when it is clear.
 */
#include "contentdata/WorldPosition.h"

#include <cmath>

namespace {

constexpr float kInverseTile = 1.0f / 720.0f;
// Makes a value just below a tile edge count as a whole tile: 719.95 gives 0.99993 + 0.0001 =
// 1.00003, so n = 1 and x becomes about -0.05.
constexpr float kBias = 0.0001f;

// An integer of the given value truncated toward zero, saturated to the
// int32 range; NaN gives 0.
int64_t SaturatedTrunc(long double v) {
    if (std::isnan(v)) return 0;
    // Clamping before the cast keeps the int64 conversion defined for infinite or huge values.
    if (v >= 2147483647.0L) return INT32_MAX;
    if (v <= -2147483648.0L) return INT32_MIN;
    return int64_t(v);
}

// One axis of Normalize.
void NormalizeAxis(float &value, int16_t &tile) {
    int64_t n = SaturatedTrunc(static_cast<long double>(value) * static_cast<long double>(kInverseTile) +
                               static_cast<long double>(kBias));
    // Truncation rounds toward zero, so a negative value needs one tile less: -10 gives
    // trunc(-0.0138) = 0, then n = -1 and x becomes 710.
    if (value < 0) --n;
    // The sum is taken in uint16, so the tile index wraps modulo 65536 rather than overflowing a
    // signed type.
    tile = int16_t(uint16_t(uint16_t(tile) + uint16_t(uint64_t(n))));
    value = float(double(value) - double(n) * 720.0);
}

int32_t FloorToInt(float v) { return int32_t(SaturatedTrunc(std::floor(static_cast<long double>(v)))); }

bool UsableStep(float step) { return std::isfinite(step) && step > 0; }

} // namespace

void WorldPosition::Offset(float dx, float dy, float dz) {
    x += dx;
    y += dy;
    z += dz;
    normalised = false;
}

void WorldPosition::Normalize() {
    NormalizeAxis(x, tile.x);
    NormalizeAxis(y, tile.y);
    normalised = true;
}

Vec3 WorldPosition::RelativeTo(const WorldPosition &origin) const {
    const int32_t dx = int32_t(tile.x) - int32_t(origin.tile.x);
    const int32_t dy = int32_t(tile.y) - int32_t(origin.tile.y);
    // The difference is taken in int32, so 65535 tiles times 720 (about 47 million) still fits.
    return {x + float(dx * 720), y + float(dy * 720), z};
}

Vec3 WorldPosition::Difference(const WorldPosition &other) const {
    const Vec3 o = other.RelativeTo(*this);
    return {x - o.x, y - o.y, z - o.z};
}

bool WorldPosition::Equals(const WorldPosition &other) const {
    const Vec3 o = other.RelativeTo(*this);
    return o.x == x && o.y == y && o.z == z;
}

bool WorldPosition::IsAfter(const WorldPosition &other) const {
    const Vec3 o = other.RelativeTo(*this);
    // Compares y first, then x, then z.
    if (y > o.y) return true;
    if (y < o.y) return false;
    if (x > o.x) return true;
    if (x < o.x) return false;
    return z > o.z;
}

WorldPosition WorldPosition::Lerp(const WorldPosition &a, const WorldPosition &b, float t) {
    const Vec3 rb = b.RelativeTo(a);
    WorldPosition r;
    r.tile = a.tile;
    r.x = a.x + (rb.x - a.x) * t;
    r.y = a.y + (rb.y - a.y) * t;
    r.z = a.z + (rb.z - a.z) * t;
    r.normalised = false;
    return r;
}

void WorldPosition::RotateAround(const WorldPosition &centre, float angle) {
    const Vec3 v = Difference(centre);
    const double c = std::cos(double(angle));
    const double s = std::sin(double(angle));
    // The result takes the centre's tile because v was measured from there.
    tile = centre.tile;
    x = float(double(centre.x) + double(v.x) * c - double(v.y) * s);
    y = float(double(centre.y) + double(v.x) * s + double(v.y) * c);
    z = centre.z + v.z;
    normalised = false;
}

void WorldPosition::SnapDown(float step) {
    if (!UsableStep(step)) return;
    x = step * std::floor(x / step);
    y = step * std::floor(y / step);
}

void WorldPosition::SnapUp(float step) {
    if (!UsableStep(step)) return;
    x = step * std::ceil(x / step);
    y = step * std::ceil(y / step);
}

void WorldPosition::SnapNearest(float step) {
    if (!UsableStep(step)) return;
    // Adding 0.5 before floor sends halves up: 2.5 steps becomes 3.
    x = step * std::floor(x / step + 0.5f);
    y = step * std::floor(y / step + 0.5f);
    normalised = false;
}

void WorldPosition::GridCell(float step, int32_t &gx, int32_t &gy, uint32_t &tileWord) {
    if (!normalised) Normalize();
    gx = FloorToInt(x / step);
    gy = FloorToInt(y / step);
    // A tile.x of -1 gives 0xFFFF in the low half.
    tileWord = uint32_t(uint16_t(tile.x)) | (uint32_t(uint16_t(tile.y)) << 16);
}

void WorldPosition::GridCellCentred(float step, int32_t &gx, int32_t &gy, uint32_t &tileWord) const {
    WorldPosition moved = *this;
    // The half-step shift makes cells centred on multiples of step.
    moved.x += step / 2;
    moved.y += step / 2;
    moved.Normalize();
    moved.GridCell(step, gx, gy, tileWord);
}
