#pragma once
// Positions in the simulated world: a tile index plus an offset inside the
// tile (a tile is 720 units on a side), so that single-precision offsets stay
// exact far from the origin.
//
// Tile differences inside RelativeTo are taken in full integer range (no
// int16 wrap), so the offset between two positions is the geometric one.
// Values read from files are outside input: normalising or gridding
// non-finite or huge values never leaves a well-defined integer range (the
// tile index wraps as int16, as every tile step does).
#include <cstdint>

struct TileCoords {
    int16_t x = 0;
    int16_t y = 0;

    TileCoords operator-(const TileCoords &o) const { return {int16_t(x - o.x), int16_t(y - o.y)}; }
    TileCoords operator+(const TileCoords &o) const { return {int16_t(x + o.x), int16_t(y + o.y)}; }
    bool operator==(const TileCoords &o) const { return x == o.x && y == o.y; }
    bool operator!=(const TileCoords &o) const { return !(*this == o); }
};

struct Vec3 {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Vec2 {
    float x = 0;
    float y = 0;

    Vec2 operator*(float s) const { return {x * s, y * s}; }
    Vec2 operator+(const Vec2 &o) const { return {x + o.x, y + o.y}; }
    Vec2 operator-(const Vec2 &o) const { return {x - o.x, y - o.y}; }
};

struct WorldPosition {
    static constexpr float kTileSize = 720.0f;

    TileCoords tile;
    float x = 0; // offset inside the tile
    float y = 0;
    float z = 0; // height
    bool normalised = false; // x and y are known to lie inside the tile

    // Adds to x, y and z; the position is no longer normalised.
    void Offset(const Vec3 &v) { Offset(v.x, v.y, v.z); }
    void Offset(float dx, float dy, float dz);

    // Moves whole tiles between the offsets and the tile index: for x (with
    // tile.x) and y (with tile.y), n = trunc(value x (1/720) + 0.0001) in
    // extended precision, minus 1 for a negative value; the tile index grows
    // by n and the value loses n x 720. A value just below a tile edge
    // (within 0.072 units) therefore rolls into the next tile with a small
    // negative offset.
    void Normalize();

    // This position seen from origin's tile.
    Vec3 RelativeTo(const WorldPosition &origin) const;
    // This position minus other (other seen from this position's tile).
    Vec3 Difference(const WorldPosition &other) const;
    // The same point exactly, seen from this position's tile.
    bool Equals(const WorldPosition &other) const;
    // Ordering by y, then x, then z (other seen from this position's tile).
    bool IsAfter(const WorldPosition &other) const;

    // In a's tile: a + (b - a) x t; not normalised.
    static WorldPosition Lerp(const WorldPosition &a, const WorldPosition &b, float t);
    // Rotates about centre by angle radians in the x-y plane; the result is
    // in centre's tile and not normalised.
    void RotateAround(const WorldPosition &centre, float angle);

    // x and y to a multiple of step: down, up (normalised is kept) or to the
    // nearest (halves go up; not normalised). A step that is not a positive
    // finite number leaves the position unchanged.
    void SnapDown(float step);
    void SnapUp(float step);
    void SnapNearest(float step);

    // Normalises when needed, then gx = floor(x / step), gy = floor(y / step)
    // (saturated to int32; NaN gives 0) and tile = the tile index as one
    // word, x in the low half.
    void GridCell(float step, int32_t &gx, int32_t &gy, uint32_t &tileWord);
    // GridCell of a copy moved by step / 2 in x and y and normalised.
    void GridCellCentred(float step, int32_t &gx, int32_t &gy, uint32_t &tileWord) const;
};
