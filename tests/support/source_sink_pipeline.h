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

// A source node "src" feeding one transform node (`id`, `label`), which feeds the sink node "out".
struct ChainNode {
  std::string component, props;
};
inline std::string source_transform_sink_pipeline(const ChainNode& source, const std::string& id,
                                                  const std::string& label, const ChainNode& transform,
                                                  const ChainNode& sink) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source.component +
         R"(","properties":)" + source.props + R"(}},
    {"id":")" + id + R"(","type":"transform","position":{"x":1,"y":0},"data":{"label":")" + label +
         R"(","componentId":")" + transform.component + R"(","properties":)" + transform.props + R"(}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":")" + sink.component +
         R"(","properties":)" + sink.props + R"(}}],
    "edges":[{"id":"e1","source":"src","target":")" + id + R"("},{"id":"e2","source":")" + id +
         R"(","target":"out"}]})";
}

// A source node "src" feeding an incremental node "fresh" on `column`, which feeds out.csv
// (node "out"): the pipeline of a watermark pushed down to a source.
inline std::string source_incremental_pipeline(const std::string& source, const std::string& source_props,
                                               const std::string& column) {
  return source_transform_sink_pipeline({source, source_props}, "fresh", "Fresh",
                                        {"xf.incremental", R"({"column":")" + column + R"("})"},
                                        {"snk.csv", R"({"path":"out.csv"})"});
}

}  // namespace sorbel::testing_util
