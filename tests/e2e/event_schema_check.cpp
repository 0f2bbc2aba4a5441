// Every line that norvane-capture writes in these tests is held to the protocol's schema
// (docs/events.schema.json), and every program's `capabilities` line to its own
// (docs/capabilities.schema.json): a new event or field that the schema does not describe fails
// the test that made it appear.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/json_schema.h"

namespace norvane::test {
namespace {

const JsonSchema& eventSchema() {
  static const JsonSchema schema =
      JsonSchema::load(std::string(NORVANE_SOURCE_DIR) + "/docs/events.schema.json");
  return schema;
}

const JsonSchema& capabilitiesSchema() {
  static const JsonSchema schema =
      JsonSchema::load(std::string(NORVANE_SOURCE_DIR) + "/docs/capabilities.schema.json");
  return schema;
}

void checkLine(const std::string& program, const std::string& line) {
  const bool capture = program.find("norvane-capture") != std::string::npos;
  const bool other = program.find("kestrava-segment") != std::string::npos ||
                     program.find("norvane-speech") != std::string::npos;
  // Only JSON objects: --help and --version print text, the other programs' own output is not
  // events.
  if ((!capture && !other) || line.rfind('{', 0) != 0) return;
  const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
  if (event.is_discarded()) {
    if (capture)
      ADD_FAILURE() << program << " wrote a line that is no JSON: " << line.substr(0, 300);
    return;
  }
  const bool capabilities = event.is_object() && event.value("event", "") == "capabilities";
  if (!capabilities && !capture) return;
  const char* file = capabilities ? "docs/capabilities.schema.json" : "docs/events.schema.json";
  const std::vector<std::string> faults =
      (capabilities ? capabilitiesSchema() : eventSchema()).check(event);
  if (faults.empty()) return;
  std::string said;
  for (const std::string& fault : faults) said += "\n  " + fault;
  ADD_FAILURE() << program << " wrote a line that " << file
                << " does not describe: " << line.substr(0, 300) << said;
}

class EventSchemaCheck : public testing::Environment {
 public:
  void SetUp() override { setOutputLineCheck(checkLine); }
};

[[maybe_unused]] testing::Environment* const kCheck =
    testing::AddGlobalTestEnvironment(new EventSchemaCheck);

}  // namespace
}  // namespace norvane::test
