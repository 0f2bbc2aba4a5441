/*
 * Walks a JSON value and a schema side by side and collects every mismatch it meets as text,
 * rather than stopping at the first. Loading never throws for a bad file: the reason is stored and
 * becomes the only fault that check reports. The recursive check first replaces a reference by its
 * definition, then tests the value itself, then descends into members, elements and alternatives.
 * The fault list is passed down by reference, and the path grows by one "/name" for each member or
 * element.
 */
#include "tests/support/json_schema.h"

#include <cmath>
#include <fstream>
#include <set>

namespace norvane::test {
namespace {

using Json = nlohmann::json;

// The descriptive keywords are listed so that they are accepted, though nothing is checked for
// them. A keyword added here also needs its handling in check, or it would be passed over
// silently.
const std::set<std::string> kKnownKeywords = {
    "$schema", "$id",     "$defs", "$ref",       "title",    "description",
    "type",    "const",   "enum",  "properties", "required", "additionalProperties",
    "items",   "minimum", "oneOf"};

bool hasType(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // A float without a fraction counts as an integer: 3.0 passes, 3.5 does not.
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  // An unknown type name matches no value, so it shows up as a type fault.
  return false;
}

}  // namespace

JsonSchema JsonSchema::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // An empty schema would accept everything; it is the stored error that makes check reject.
    JsonSchema bad(Json::object());
    bad.loadError_ = "cannot read the schema " + path;
    return bad;
  }
  Json schema = Json::parse(in, nullptr, false);
  if (schema.is_discarded()) {
    JsonSchema bad(Json::object());
    bad.loadError_ = "the schema " + path + " is no JSON";
    return bad;
  }
  return JsonSchema(std::move(schema));
}

std::vector<std::string> JsonSchema::check(const Json& value) const {
  std::vector<std::string> faults;
  if (!loadError_.empty()) {
    faults.push_back(loadError_);
    return faults;
  }
  check(root_, value, "", faults, 0);
  return faults;
}

// The result refers into `root_`, to the given schema or to a static object, so nothing is copied
// and it stays valid during the check. With a reference, the definition replaces the whole schema,
// including keywords beside "$ref".
const Json& JsonSchema::resolve(const Json& schema, std::vector<std::string>& faults,
                                const std::string& at) const {
  static const Json kNothing = Json::object();
  const auto ref = schema.find("$ref");
  if (ref == schema.end()) return schema;
  const std::string prefix = "#/$defs/";
  const std::string target = ref->is_string() ? ref->get<std::string>() : std::string();
  if (target.rfind(prefix, 0) == 0) {
    const auto defs = root_.find("$defs");
    if (defs != root_.end()) {
      const auto found = defs->find(target.substr(prefix.size()));
      if (found != defs->end()) return *found;
    }
  }
  faults.push_back(at + ": the schema's reference " + target + " leads nowhere");
  // The empty schema adds no further faults to the one just recorded.
  return kNothing;
}

void JsonSchema::check(const Json& given, const Json& value, const std::string& at,
                       std::vector<std::string>& faults, int depth) const {
  // A definition whose oneOf refers to itself would recurse without ever moving on in the value;
  // this ends it.
  if (depth > 32) {
    faults.push_back(at + ": the schema nests too deep");
    return;
  }
  const Json& schema = resolve(given, faults, at);
  if (!schema.is_object()) {
    faults.push_back(at + ": the schema here is no object");
    return;
  }
  for (const auto& [keyword, ignored] : schema.items()) {
    if (!kKnownKeywords.count(keyword)) {
      faults.push_back(at + ": the schema uses \"" + keyword +
                       "\", which this checker does not know");
    }
  }
  // Only the messages show "/" for the root; `at` stays empty so that a child's path is "/x" and
  // not "//x".
  const std::string place = at.empty() ? "/" : at;
  if (const auto type = schema.find("type"); type != schema.end()) {
    bool any = false;
    // "type" may be one name or a list of names; a single name is wrapped so that both take the
    // same loop.
    for (const Json& t : type->is_array() ? *type : Json::array({*type})) {
      any = any || (t.is_string() && hasType(value, t.get<std::string>()));
    }
    if (!any) {
      faults.push_back(place + ": " + value.dump() + " is not of type " + type->dump());
      // Once the type is wrong, the other keywords would only add noise.
      return;
    }
  }
  if (const auto c = schema.find("const"); c != schema.end() && *c != value) {
    faults.push_back(place + ": " + value.dump() + " is not " + c->dump());
  }
  if (const auto e = schema.find("enum"); e != schema.end()) {
    bool listed = false;
    for (const Json& v : *e) listed = listed || v == value;
    if (!listed) faults.push_back(place + ": " + value.dump() + " is none of " + e->dump());
  }
  // The limit itself is allowed, and values that are no numbers are left alone.
  if (const auto m = schema.find("minimum");
      m != schema.end() && value.is_number() && value.get<double>() < m->get<double>()) {
    faults.push_back(place + ": " + value.dump() + " is below " + m->dump());
  }
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    if (const auto required = schema.find("required"); required != schema.end()) {
      for (const Json& key : *required) {
        if (!value.contains(key.get<std::string>())) {
          faults.push_back(place + ": the field \"" + key.get<std::string>() + "\" is missing");
        }
      }
    }
    const auto additional = schema.find("additionalProperties");
    for (const auto& [key, member] : value.items()) {
      // A member named in "properties" is checked by that entry alone; "additionalProperties"
      // applies to the rest. When that keyword is absent or true, unnamed members pass unchecked.
      if (properties != schema.end() && properties->contains(key)) {
        check((*properties)[key], member, at + "/" + key, faults, depth + 1);
      } else if (additional != schema.end()) {
        if (additional->is_boolean()) {
          if (!additional->get<bool>()) {
            faults.push_back(place + ": the field \"" + key + "\" is not described");
          }
        } else {
          check(*additional, member, at + "/" + key, faults, depth + 1);
        }
      }
    }
  }
  if (value.is_array()) {
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < value.size(); ++i) {
        check(*items, value[i], at + "/" + std::to_string(i), faults, depth + 1);
      }
    }
  }
  if (const auto oneOf = schema.find("oneOf"); oneOf != schema.end()) {
    int matching = 0;
    std::vector<std::string> closest;
    for (const Json& option : *oneOf) {
      std::vector<std::string> optionFaults;
      // Each alternative gets its own list, because the faults of one that fails do not matter if
      // another matches.
      check(option, value, at, optionFaults, depth + 1);
      if (optionFaults.empty()) {
        ++matching;
      } else if (closest.empty() || optionFaults.size() < closest.size()) {
        // The alternative with the fewest faults is likely the one that was meant. The first wins
        // a tie: with 3, 1 and 1 faults the second is reported.
        closest = std::move(optionFaults);
      }
    }
    if (matching == 0) {
      faults.push_back(place + ": matches none of the schema's kinds; the closest says:");
      faults.insert(faults.end(), closest.begin(), closest.end());
    } else if (matching > 1) {
      faults.push_back(place + ": matches more than one of the schema's kinds");
    }
  }
}

}  // namespace norvane::test
