// Every line that norvane-capture writes in these tests is held to the protocol's schema
// (docs/events.schema.json): a new event or field that the schema does not describe fails the test
// that made it appear.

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

void checkCaptureLine(const std::string& program, const std::string& line) {
  // Only the event stream: --help and --version print text.
  if (program.find("norvane-capture") == std::string::npos || line.rfind('{', 0) != 0) return;
  const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
  if (event.is_discarded()) {
    ADD_FAILURE() << "norvane-capture wrote a line that is no JSON: " << line.substr(0, 300);
    return;
  }
  const std::vector<std::string> faults = eventSchema().check(event);
  if (faults.empty()) return;
  std::string said;
  for (const std::string& fault : faults) said += "\n  " + fault;
  ADD_FAILURE() << "norvane-capture wrote an event that docs/events.schema.json does not describe: "
                << line.substr(0, 300) << said;
}

class EventSchemaCheck : public testing::Environment {
 public:
  void SetUp() override { setOutputLineCheck(checkCaptureLine); }
};

[[maybe_unused]] testing::Environment* const kCheck =
    testing::AddGlobalTestEnvironment(new EventSchemaCheck);

}  // namespace
}  // namespace norvane::test
