// The protocol's event schema itself: what it accepts and what it refuses, so that the check every
// end-to-end test makes of norvane-capture's lines can fail.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "capture/start_options.h"
#include "tests/support/json_schema.h"

namespace norvane::test {
namespace {

using Json = nlohmann::json;

// Each case is checked against the schema loaded from the source tree. Conforming events must give
// no faults, so the schema isn't too strict, and the others must be refused for the expected
// reason, not for just any fault.
TEST(EventSchemaTest, DescribesTheEventsAndRefusesWhatItDoesNotDescribe) {
  const JsonSchema schema =
      JsonSchema::load(std::string(NORVANE_SOURCE_DIR) + "/docs/events.schema.json");
  struct Case {
    const char* what;
    Json event;
    const char* fault;  // nullptr: conforms; else a part of the first fault's text
  };
  const Json click = {
      {"event", "cursor-click"}, {"t", 1.5}, {"x", 0.25}, {"y", 0.5}, {"button", 0}};
  // The three broken clicks are copies of the conforming one with a single change each, so a fault
  // can only come from that change. An edit to the base click reaches all of them.
  Json extra = click;
  extra["pressure"] = 0.7;
  Json missing = click;
  missing.erase("t");
  Json wrongType = click;
  wrongType["button"] = "left";
  // A wrong field is named in the fault, but an unknown event name or a value that is no object
  // fits no described event at all, hence "matches none".
  const Case cases[] = {
      {"a click", click, nullptr},
      {"an error",
       {{"event", "error"},
        {"message", "m"},
        {"diagnostic", "Error Domain=Capture Code=10"},
        {"domain", "Capture"},
        {"code", 10}},
       nullptr},
      {"a listing that failed",
       {{"event", "sources"},
        {"sources", Json::array()},
        {"cameras", Json::array()},
        {"microphones", Json::array({{{"id", "mic"}, {"name", "Mic"}}})},
        {"sourceError", "no display"}},
       nullptr},
      {"an undocumented field", extra, "the field \"pressure\" is not described"},
      {"a missing field", missing, "the field \"t\" is missing"},
      {"a field of the wrong type", wrongType, "\"left\" is none of [0,1]"},
      {"an unknown event", {{"event", "paused"}}, "matches none"},
      {"an error without its code",
       {{"event", "error"}, {"message", "m"}, {"diagnostic", "d"}, {"domain", "Capture"}},
       "the field \"code\" is missing"},
      {"no object", Json::array({1}), "matches none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> faults = schema.check(c.event);
    if (!c.fault) {
      // The message is only evaluated when the expectation fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(faults.empty()) << faults.front();
      continue;
    }
    // The faults are joined, so the expected text may stand in any of them, and a failure prints
    // the whole list.
    std::string all;
    for (const std::string& f : faults) all += f + "\n";
    EXPECT_NE(all.find(c.fault), std::string::npos) << all;
  }
}

TEST(EventSchemaTest, TheCapabilitiesSchemaRefusesAnUndescribedBackendOrField) {
  const JsonSchema schema =
      JsonSchema::load(std::string(NORVANE_SOURCE_DIR) + "/docs/capabilities.schema.json");
  const Json backend = {{"name", "pocketsphinx"}, {"available", true}, {"detail", ""}};
  const Json speech = {{"event", "capabilities"},
                       {"program", "norvane-speech"},
                       {"version", "0.1.0"},
                       {"protocol", 1},
                       {"backends", {{"recognizer", backend}, {"decoder", backend}}},
                       {"languages", {"en-US"}}};
  // Comparing with an empty list, rather than asking empty(), makes a failure print the faults.
  // This also shows the base line conforms before its altered copies are tried.
  EXPECT_EQ(schema.check(speech), std::vector<std::string>{});
  Json extraBackend = speech;
  extraBackend["backends"]["gpu"] = backend;
  Json extraField = speech;
  extraField["uptime"] = 5;
  Json otherProgram = speech;
  otherProgram["program"] = "norvane-capture";  // then session and features are missing
  for (const Json* line : {&extraBackend, &extraField, &otherProgram}) {
    EXPECT_FALSE(schema.check(*line).empty()) << line->dump();
  }
}

TEST(EventSchemaTest, TheCommandsSchemaDescribesEveryStartOptionTheProgramReads) {
  const std::string path = std::string(NORVANE_SOURCE_DIR) + "/docs/commands.schema.json";
  const JsonSchema schema = JsonSchema::load(path);
  std::ifstream in(path);
  // With exceptions off, broken JSON gives a discarded value. The assertion below then ends the
  // test before the lookups, which on a const value need every key to exist.
  const Json raw = Json::parse(in, nullptr, false);
  ASSERT_TRUE(raw.is_object());
  std::set<std::string> described;
  for (const auto& [key, value] : raw["$defs"]["start"]["properties"].items()) {
    // "command" selects the command and is no option, so startOptionKeys() must not list it
    // either.
    if (key != "command") described.insert(key);
  }
  const std::vector<std::string> keys = startOptionKeys();
  // Equality works both ways: an option read but not described fails, and so does one described
  // but not read. As sets, order and duplicates don't matter.
  EXPECT_EQ(described, std::set<std::string>(keys.begin(), keys.end()));
  // The region holds only "x", so this also requires the schema to accept a partial region.
  const Json start = {{"command", "start"}, {"source", "screen:1"}, {"video", "/tmp/a.mp4"},
                      {"fps", 30},          {"progress", 5},        {"region", {{"x", 0}}}};
  EXPECT_EQ(schema.check(start), std::vector<std::string>{});
  EXPECT_EQ(schema.check(Json{{"command", "stop"}}), std::vector<std::string>{});
  Json unknown = start;
  unknown["bitrate"] = 5;
  // In turn: an undescribed option, an unknown command, and a start with nothing but its name.
  for (const Json& wrong : {unknown, Json{{"command", "pause"}}, Json{{"command", "start"}}}) {
    EXPECT_FALSE(schema.check(wrong).empty()) << wrong.dump();
  }
}

// Loading reports no failure itself; it surfaces as a fault from check(), so a wrong path can't
// make the checks pass unnoticed.
TEST(EventSchemaTest, AMissingOrBrokenSchemaRefusesEverything) {
  const JsonSchema missing = JsonSchema::load("/nonexistent/events.schema.json");
  ASSERT_EQ(missing.check(Json::object()).size(), 1u);
  EXPECT_NE(missing.check(Json::object())[0].find("cannot read"), std::string::npos);
  // A keyword the checker does not know is refused rather than passed over.
  const JsonSchema unknown(Json{{"type", "object"}, {"patternProperties", Json::object()}});
  // An empty object satisfies "type", which leaves the unknown keyword as the reason for refusal.
  // The assertion also guards the [0] below.
  ASSERT_FALSE(unknown.check(Json::object()).empty());
  EXPECT_NE(unknown.check(Json::object())[0].find("patternProperties"), std::string::npos);
}

}  // namespace
}  // namespace norvane::test
