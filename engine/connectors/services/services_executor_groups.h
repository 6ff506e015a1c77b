#pragma once
// The family binds its executors group by group, each group in the file that owns its
// connectors, so that a group's executors are named in one place beside their code.

namespace sorbel {

void bind_rest_executors();        // src.rest and the paged HTTP and GraphQL sources
void bind_rest_sink_executors();   // snk.rest and the sinks it serves (webhook, GraphQL, bulk, vector stores)
void bind_search_executors();      // src.elastic, src.opensearch, src.manticore, snk.manticore, vector sources
void bind_salesforce_executors();  // snk.salesforce, snk.salesforce.bulk, src.salesforce.bulk
void bind_dhis2_executors();       // snk.dhis2
void bind_huggingface_executors(); // snk.huggingface, src.huggingface
void bind_sharepoint_executors();  // src.sharepoint, snk.sharepoint
void bind_redis_executors();       // snk.redis, src.redis
void bind_dynamodb_executors();    // src.dynamodb

}  // namespace sorbel
