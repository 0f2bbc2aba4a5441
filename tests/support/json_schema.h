#pragma once

// A JSON Schema checker for the part of the language the protocol's schemas use: type, const,
// enum, properties, required, additionalProperties (false or a schema), items, minimum, oneOf and
// local $ref ("#/$defs/name"). A schema using anything else is refused rather than half checked.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace norvane::test {

class JsonSchema {
 public:
  explicit JsonSchema(nlohmann::json schema) : root_(std::move(schema)) {}
  // Reads a schema file; an unreadable or malformed one gives a schema that rejects everything,
  // naming the reason.
  static JsonSchema load(const std::string& path);

  // What is wrong with `value`, one line per fault with its place ("/bounds/x: ..."); empty when
  // it conforms.
  std::vector<std::string> check(const nlohmann::json& value) const;

 private:
  void check(const nlohmann::json& schema, const nlohmann::json& value, const std::string& at,
             std::vector<std::string>& faults, int depth) const;
  const nlohmann::json& resolve(const nlohmann::json& schema, std::vector<std::string>& faults,
                                const std::string& at) const;

  nlohmann::json root_;
  std::string loadError_;
};

}  // namespace norvane::test
