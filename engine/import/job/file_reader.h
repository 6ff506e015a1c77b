#pragma once
// Reads the XML of one Talend job file (a job or a joblet) into the job model: its components,
// connections, context values and subjob starts. Only element names and attributes are read;
// text, comments, processing instructions, the document type and every other element are
// passed over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/import/job/model.h"
#include "engine/readers/xml_bridge/xml_bridge.h"

namespace sorbel {

// The job model of `text`, the whole job file, parsed through the XML bridge (Other "xml
// support could not be loaded: {why}" when it does not load). A file that is not well-formed
// XML (a tag cut off, end tags that do not match) fails as a whole with Other "talend import:
// malformed XML at {byte offset}: {reason}"; no partial model is returned. Missing or malformed attributes never
// fail: each absence has a meaning (see the model's fields). No external entity is loaded and
// no entity of a document type is expanded: an unknown "&name;" stays as written.
Result<TalendJobModel> read_talend_job_model(std::string_view text);

// The value of the element's first attribute named exactly `name`, with character and entity
// references decoded (an unknown one stays as written).
std::optional<std::string> attribute_text(const XmlElement& element, std::string_view name);

// attribute_text, trimmed, read as a signed 64-bit decimal; none when absent, unreadable or
// negative, else its low 32 bits.
std::optional<std::uint32_t> attribute_whole_number(const XmlElement& element, std::string_view name);

}  // namespace sorbel
