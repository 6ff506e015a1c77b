#include "engine/readers/http_options.h"

#include <algorithm>
#include <array>

namespace sorbel {

bool is_graphql_source(std::string_view id) {
  return id == "src.graphql" || id == "src.linear" || id == "src.monday";
}

bool is_rest_api_source(std::string_view id) {
  static constexpr std::array<std::string_view, 34> kIds{
      "src.graphql", "src.linear",    "src.monday",   "src.rest",       "src.github",
      "src.gitlab",  "src.airtable",  "src.notion",   "src.hubspot",    "src.jira",
      "src.stripe",  "src.sendgrid",  "src.mailchimp", "src.pipedrive", "src.segment",
      "src.salesforce", "src.xero",   "src.quickbooks", "src.zendesk",  "src.shopify",
      "src.intercom", "src.couchdb",  "src.odata",    "src.sap",        "src.sap.rfc",
      "src.soap",    "src.asana",     "src.trello",   "src.clickup",    "src.slack",
      "src.discord", "src.twilio",    "src.telegram", "src.dhis2"};
  return std::find(kIds.begin(), kIds.end(), id) != kIds.end();
}

}  // namespace sorbel
