/*
 * Holds the JSON Schema a client sees for each kind of tool parameters and writes the small JSON
 * texts that say how a tool fared. A schema starts as a RecordLayout from layout_of(), and
 * build_schema() turns that into JSON with property_schema() for each field. input_schema() keeps
 * the finished schemas in one static table and hands out references into it, so callers share them
 * and need not free anything.
 */
#include "mcp/catalogue.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "jsonio/writer.hpp"

namespace mcp {
namespace {

using nlohmann::json;

enum class FieldType { Text, F64, I32, OptionalText, OptionalU64 };

struct Field {
  std::string_view name;
  FieldType type;
};

struct RecordLayout {
  std::string_view title;
  std::vector<Field> fields;  // in field order
};

// The names and types here repeat by hand what the readers in tool_params.cpp accept, and nothing
// ties the two together: change a field in both places.
RecordLayout layout_of(ParamRecord record) {
  switch (record) {
    case ParamRecord::None: return {"", {}};
    case ParamRecord::Connect: return {"ConnectParams", {{"device_code", FieldType::Text}}};
    case ParamRecord::Click:
      return {"ClickParams", {{"x", FieldType::F64}, {"y", FieldType::F64}, {"button", FieldType::OptionalText}}};
    case ParamRecord::TypeText: return {"TypeTextParams", {{"text", FieldType::Text}}};
    case ParamRecord::Key: return {"KeyParams", {{"name", FieldType::Text}}};
    case ParamRecord::Scroll: return {"ScrollParams", {{"delta_v", FieldType::I32}}};
    case ParamRecord::Wait: return {"WaitParams", {{"timeout_ms", FieldType::OptionalU64}}};
  }
  return {"", {}};
}

json property_schema(FieldType type) {
  switch (type) {
    case FieldType::Text: return {{"type", "string"}};
    case FieldType::F64: return {{"type", "number"}, {"format", "double"}};
    case FieldType::I32: return {{"type", "integer"}, {"format", "int32"}};
    case FieldType::OptionalText: return {{"type", json::array({"string", "null"})}};
    case FieldType::OptionalU64: return {{"type", json::array({"integer", "null"})}, {"format", "uint64"}, {"minimum", 0}};
  }
  return json::object();
}

// Being optional is part of the field's type, so a new optional type must be added here as well as
// in property_schema().
bool required(FieldType type) { return type != FieldType::OptionalText && type != FieldType::OptionalU64; }

json build_schema(ParamRecord record) {
  // A tool without parameters gets a bare object schema, with neither "$schema" nor a title.
  if (record == ParamRecord::None) return {{"type", "object"}, {"properties", json::object()}};
  const RecordLayout layout = layout_of(record);
  json properties = json::object();
  json required_names = json::array();
  for (const auto& f : layout.fields) {
    properties[std::string(f.name)] = property_schema(f.type);
    if (required(f.type)) required_names.push_back(std::string(f.name));
  }
  json schema = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                 {"title", std::string(layout.title)},
                 {"type", "object"},
                 {"properties", std::move(properties)}};
  // ClickParams yields ["x", "y"], as button is optional. WaitParams has no required field, so its
  // schema carries no "required" member at all.
  if (!required_names.empty()) schema["required"] = std::move(required_names);
  return schema;
}

}  // namespace

const json& input_schema(ParamRecord record) {
  // Built on first use and never changed afterwards, so any thread may read them.
  static const json schemas[] = {build_schema(ParamRecord::None),     build_schema(ParamRecord::Connect),
                                 build_schema(ParamRecord::Click),    build_schema(ParamRecord::TypeText),
                                 build_schema(ParamRecord::Key),      build_schema(ParamRecord::Scroll),
                                 build_schema(ParamRecord::Wait)};
  // The enum's numeric value is the index, so the table above must list the records in the order
  // of those values, with one entry for each.
  return schemas[static_cast<std::size_t>(record)];
}

// McpSession::call_tool() recognises this error by its code and by the text up to the colon, which
// session.cpp repeats as kDeserializeFailure. Changing the wording in one place only would turn
// these refusals into protocol errors.
RpcError deserialize_failure(const base::Error& reader_error) {
  return {kInvalidParams, "failed to deserialize parameters: " + reader_error.message};
}

std::string mcp_ok_result(std::string_view detail) {
  jsonio::JsonWriter w;
  w.begin_object().key("detail").string(detail).key("ok").boolean(true).end_object();
  return w.take();
}

// Takes the kind first but writes the error first, which keeps the keys in alphabetical order:
// error, kind, ok.
std::string mcp_err_result(std::string_view kind, std::string_view error) {
  jsonio::JsonWriter w;
  w.begin_object().key("error").string(error).key("kind").string(kind).key("ok").boolean(false).end_object();
  return w.take();
}

}  // namespace mcp
