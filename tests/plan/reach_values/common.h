#pragma once
// Field keys that hold a value, never a path or an address, in every component that has them.

#include <map>
#include <string>

namespace sorbel::reach_values {

inline const std::map<std::string, std::string>& common_keys() {
  static const std::map<std::string, std::string> keys = {
      // Credentials: secrets sent to a host the stage declares, not places of their own.
      {"accessKey", "a credential"},
      {"accessKeyId", "a credential"},
      {"accessToken", "a credential"},
      {"apiKey", "a credential"},
      {"authToken", "a credential"},
      {"keyPassphrase", "a credential"},
      {"pat", "a credential"},
      {"password", "a credential"},
      {"privateKey", "a credential's text"},
      {"saslUsername", "a credential"},
      {"secretAccessKey", "a credential"},
      {"secretKey", "a credential"},
      {"sessionToken", "a credential"},
      {"token", "a credential"},
      {"user", "a credential"},
      {"username", "a credential"},
      {"hostFingerprint", "a host key's fingerprint"},
      // Texts of the data, the author's code and the run's messages.
      {"code", "code the step runs"},
      {"cypher", "a query"},
      {"label", "a name shown"},
      {"message", "a message"},
      {"query", "a query"},
      {"sql", "a query"},
      {"outputColumn", "a column name"},
      {"replacement", "a text put into values"},
      {"value", "a value"},
      // Formats of values.
      {"dateFormat", "a format"},
      {"nullValue", "a text read as null"},
      {"quoteChar", "a character"},
      {"separator", "a character"},
      {"timestampFormat", "a format"},
      // Names of things inside a store the stage declares.
      {"collection", "a collection's name"},
      {"index", "an index name"},
      {"keyspace", "a keyspace's name"},
      {"schema", "a schema's name"},
      {"schemaName", "a schema's name"},
      {"table", "a table's name"},
      {"tableName", "a table's name"},
      {"topic", "a topic's name"},
  };
  return keys;
}

}  // namespace sorbel::reach_values
