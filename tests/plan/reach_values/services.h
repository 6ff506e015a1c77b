#pragma once
// Fields of single components that hold a value, never a path or an address: "{component}.{key}"
// and what the field holds.

#include <map>
#include <string>

namespace sorbel::reach_values {

inline const std::map<std::string, std::string>& services_fields() {
  static const std::map<std::string, std::string> fields = {
      // The GraphQL sources: where the rows sit in an answer, the watermark, the client's name.
      {"src.graphql.responsePath", "a JSON pointer into the answer"},
      {"src.graphql.jsonPath", "a JSON pointer into the answer"},
      {"src.graphql.incrementalField", "a field name of the answer's records"},
      {"src.graphql.incrementalInitial", "the watermark's first value"},
      {"src.graphql.httpUserAgent", "the User-Agent header's value"},
      {"src.linear.responsePath", "a JSON pointer into the answer"},
      {"src.linear.jsonPath", "a JSON pointer into the answer"},
      {"src.linear.incrementalField", "a field name of the answer's records"},
      {"src.linear.incrementalInitial", "the watermark's first value"},
      {"src.linear.httpUserAgent", "the User-Agent header's value"},
      {"src.monday.responsePath", "a JSON pointer into the answer"},
      {"src.monday.jsonPath", "a JSON pointer into the answer"},
      {"src.monday.incrementalField", "a field name of the answer's records"},
      {"src.monday.incrementalInitial", "the watermark's first value"},
      {"src.monday.httpUserAgent", "the User-Agent header's value"},
      // The REST sinks: the member the rows are wrapped in, the GraphQL document.
      {"snk.rest.bodyWrap", "a JSON member name"},
      {"snk.webhook.bodyWrap", "a JSON member name"},
      {"snk.graphql.mutation", "a GraphQL document"},
      // Names and queries inside the stores the stages declare.
      {"src.mongodb.database", "a database's name on the server"},
      {"snk.mongodb.database", "a database's name on the server"},
      {"snk.mongodb.deleteValue", "a value of the delete column"},
      {"src.redis.keyPattern", "a key pattern of the store"},
      {"src.weaviate.class", "a class name of the store"},
      {"src.milvus.filter", "a query expression"},
      {"src.milvus.outputFields", "field names of the collection"},
      {"src.sharepoint.listName", "a list's name in the site"},
      {"snk.sharepoint.listName", "a list's name in the site"},
      // Messaging: subjects, queues and routes on the broker, what is sent, the mailbox.
      {"src.nats.subject", "a subject on the servers"},
      {"snk.nats.subject", "a subject on the servers"},
      {"src.rabbit.queue", "a queue's name on the broker"},
      {"snk.rabbit.exchange", "an exchange's name on the broker"},
      {"snk.rabbit.routingKey", "a routing key"},
      {"src.kinesis.streamName", "a stream's name in the service"},
      {"src.pubsub.project", "a project's name in the service"},
      {"src.pubsub.subscription", "a subscription's name in the project"},
      {"snk.pubsub.project", "a project's name in the service"},
      {"src.websocket.subscribe", "a message sent after connecting"},
      {"src.webhook.pathFilter", "a request path the listener accepts"},
      {"src.email.mailbox", "a mailbox on the server"},
      {"snk.email.fromAddress", "an e-mail address"},
      // Places on the FTP or SFTP server the stage declares, not on this machine.
      {"src.ftp.directory", "a folder on the server"},
      {"src.ftp.remotePath", "a folder on the server"},
      {"src.ftp.pattern", "a file-name pattern on the server"},
      {"snk.ftp.remotePath", "a file's path on the server"},
      // The changed-files source's listing filter.
      {"src.changed.suffix", "a file-name suffix the listing keeps"},
      // The git source: what it reads of the repository the stage declares.
      {"src.git.revision", "a revision of the repository"},
      {"src.git.pathFilter", "a path filter over the revision's tree"},
      // The AI steps: the model and what is asked of it.
      {"xf.ai.llm.model", "a model's name"},
      {"xf.ai.llm.prompt", "a prompt"},
      {"xf.ai.llm.promptTemplate", "a prompt"},
      {"xf.ai.llm.systemPrompt", "a prompt"},
      {"xf.ai.embed.model", "a model's name"},
      {"xf.ai.classify.model", "a model's name"},
      {"xf.ai.classify.categories", "category names"},
  };
  return fields;
}

}  // namespace sorbel::reach_values
