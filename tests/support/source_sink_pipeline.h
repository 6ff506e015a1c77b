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

// A source node "src" feeding an incremental node "fresh" on `column`, which feeds out.csv
// (node "out"): the pipeline of a watermark pushed down to a source.
inline std::string source_incremental_pipeline(const std::string& source, const std::string& source_props,
                                               const std::string& column) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source +
         R"(","properties":)" + source_props + R"(}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
     "properties":{"column":")" + column + R"("}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
}

}  // namespace sorbel::testing_util
