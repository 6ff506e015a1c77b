#pragma once
// The smallest pipeline a runner test needs for a connector: one source node "src" feeding one
// sink node "out", each with its component id and properties (a JSON object's text), as the
// editor saves such a document.

#include <string>

namespace sorbel::testing_util {

inline std::string source_to_sink_pipeline(const std::string& source, const std::string& source_props,
                                           const std::string& sink, const std::string& sink_props) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source +
         R"(","properties":)" + source_props + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" + sink +
         R"(","properties":)" + sink_props + R"(}}],
    "edges":[{"id":"e1","source":"src","target":"out"}]})";
}

}  // namespace sorbel::testing_util
