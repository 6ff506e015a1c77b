#pragma once
// SharePoint servers that ignore the JSON Accept header (older versions, some proxies in front
// of them) answer REST calls in OData's Atom XML instead. This reads such an answer into the
// JSON the JSON answer would have been, so that the stages read one shape:
// - a feed: {"value": [the properties of each entry], "odata.nextLink": the href of its
//   link with rel "next", when it has one};
// - an entry: its properties;
// - an error: {"odata.error": {"code": ..., "message": {"value": ...}}};
// - any other document (contextinfo's answer): the properties of its root element.
// Properties become members under their local names (no namespace prefix); a value typed
// Edm.Int16/Int32/Int64/Byte/SByte becomes a JSON integer, Edm.Double/Single/Decimal a number,
// Edm.Boolean a boolean, one marked null JSON null, a collection an array, a complex value an
// object, anything else its text.
//
// The document is first read into a plain JSON tree by engine/base/xml/pull.h: an element is an
// object of its attributes (each under "@" and its name as written) and its children (under
// their local names; a name met again becomes an array in document order), with its trimmed
// text as "_text"; an element with neither attributes nor children is its text, or null when
// it has none.

#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// The plain JSON tree of an XML document: {root's local name: root's value}. Error (Query):
// "xml: parse: {}".
Result<Json> sharepoint_xml_tree(std::string_view xml);

// The OData reading of an Atom answer, as above. Errors: sharepoint_xml_tree's.
Result<Json> sharepoint_xml_json(std::string_view xml);

}  // namespace sorbel
