#pragma once
// Geometry values read and written without GEOS, for the work whose coordinates map one to one
// from input to output: GEOS (3.11 here) has no measures, so a geometry passed through it loses
// its M values, and its WKT reader takes an M for a Z. The coordinate walk and the WKT reader
// below keep Z and M as written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel::geometry {

// Whether `wkb` (ISO or extended WKB, either byte order) carries M values; false for a value
// that does not parse.
bool wkb_has_m(std::string_view wkb);

// What a coordinate walk ended with.
enum class WalkEnd { Done, NotWkb, Refused };

// `wkb` rewritten into `out` as little-endian ISO WKB with `f` applied to the x and y of each
// coordinate (the points of an empty point are passed over), Z and M kept. Ends with NotWkb
// for a value that is not well-formed WKB of the seven OGC types, and Refused as soon as `f`
// returns false; `out` holds a whole value only after Done.
WalkEnd rewrite_xy(std::string_view wkb, const std::function<bool(double& x, double& y)>& f, std::string& out);

// Whether a WKT text names an M dimension anywhere ("POINT M (1 2 3)", "LINESTRING ZM (...)",
// "POINTM (...)").
bool wkt_has_m(std::string_view wkt);

// Little-endian ISO WKB of a WKT text, its Z and M as its tags say; none and `error` filled
// when the text is not WKT of the seven OGC types.
std::optional<std::string> wkt_to_wkb(std::string_view wkt, std::string& error);

}  // namespace sorbel::geometry
