/*
 * Turns the JSON arguments of a tool call into typed parameter records. Each reader sets up an
 * empty record and a table of fields, whose callbacks convert one value and store it in that
 * record, and jsonio::read_value_record() walks the table over the input. The array-only readers
 * at the end check the outer type and then reuse the same readers, so the field rules stand in one
 * place.
 */
#include "tool_params.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "jsonio/text_reader.hpp"
#include "jsonio/value.hpp"

namespace mcp {

using nlohmann::json;

namespace {

using jsonio::ValueField;

// Makes a table entry for a field that must be given. Its callback stores the value itself and
// returns only whether the value fitted.
ValueField required(std::string_view name, std::function<base::Status(const json&)> read) {
  return {name, ValueField::Kind::Required, std::move(read), {}};
}

}  // namespace

base::Result<ConnectParams> read_connect_params(const json& value) {
  ConnectParams r;
  // The callback holds a reference to r, so the table must not outlive this function. That is the
  // pattern in all the readers here.
  const ValueField fields[] = {required("device_code", [&](const json& x) { return jsonio::value_text(x, r.device_code); })};
  // When the reading fails, ORV_TRY returns the error from here, so a half-filled record never
  // reaches the caller.
  ORV_TRY(jsonio::read_value_record(value, "ConnectParams", fields));
  return r;
}

base::Result<ClickParams> read_click_params(const json& value) {
  ClickParams r;
  // The order of the entries matters for the array form, where position takes the place of the
  // key: [10, 20, null] means x 10, y 20 and no button.
  const ValueField fields[] = {
      required("x", [&](const json& x) { return jsonio::value_f64(x, r.x); }),
      required("y", [&](const json& x) { return jsonio::value_f64(x, r.y); }),
      {"button", ValueField::Kind::Optional,
       [&](const json& x) -> base::Status {
         // Read into a plain string first, because value_text() fills a string and not an
         // optional. button is set only once the value has proved to fit.
         std::string b;
         ORV_TRY(jsonio::value_text(x, b));
         r.button = std::move(b);
         return {};
       },
       {}},
  };
  ORV_TRY(jsonio::read_value_record(value, "ClickParams", fields));
  return r;
}

base::Result<TypeTextParams> read_type_text_params(const json& value) {
  TypeTextParams r;
  const ValueField fields[] = {required("text", [&](const json& x) { return jsonio::value_text(x, r.text); })};
  ORV_TRY(jsonio::read_value_record(value, "TypeTextParams", fields));
  return r;
}

// The record name given here appears in error texts, and the catalogue uses the same name as the
// schema's title.
base::Result<KeyParams> read_key_params(const json& value) {
  KeyParams r;
  const ValueField fields[] = {required("name", [&](const json& x) { return jsonio::value_text(x, r.name); })};
  ORV_TRY(jsonio::read_value_record(value, "KeyParams", fields));
  return r;
}

base::Result<ScrollParams> read_scroll_params(const json& value) {
  ScrollParams r;
  // Read as a signed 32-bit integer, in line with the int32 format the catalogue publishes for
  // delta_v.
  const ValueField fields[] = {required("delta_v", [&](const json& x) { return jsonio::value_i32(x, r.delta_v); })};
  ORV_TRY(jsonio::read_value_record(value, "ScrollParams", fields));
  return r;
}

base::Result<WaitParams> read_wait_params(const json& value) {
  WaitParams r;
  const ValueField fields[] = {{"timeout_ms", ValueField::Kind::Optional,
                                [&](const json& x) -> base::Status {
                                  // Goes through a local for the same reason as button. A
                                  // timeout_ms of 0 therefore ends up as a set value of 0, which
                                  // differs from a field left out.
                                  std::uint64_t t = 0;
                                  ORV_TRY(jsonio::value_u64(x, t));
                                  r.timeout_ms = t;
                                  return {};
                                },
                                {}}};
  ORV_TRY(jsonio::read_value_record(value, "WaitParams", fields));
  return r;
}

namespace {

// The array forms accept nothing but an array; the same field tables read the object form too.
template <class R>
base::Result<R> array_only(const json& value, std::string_view name, base::Result<R> (*read)(const json&)) {
  // Stops the object form before the reader could accept it: for TypeTextParams, ["hi"] goes on to
  // the reader, while {"text": "hi"} is refused as an invalid type.
  if (!value.is_array()) return jsonio::value_invalid_type(value, jsonio::record_what(name));
  return read(value);
}

}  // namespace

// The name must be the one the wrapped reader uses, so that both report the same record in their
// errors.
base::Result<ConnectParams> read_connect_params_array(const json& v) {
  return array_only(v, "ConnectParams", read_connect_params);
}
base::Result<ClickParams> read_click_params_array(const json& v) { return array_only(v, "ClickParams", read_click_params); }
base::Result<TypeTextParams> read_type_text_params_array(const json& v) {
  return array_only(v, "TypeTextParams", read_type_text_params);
}
base::Result<KeyParams> read_key_params_array(const json& v) { return array_only(v, "KeyParams", read_key_params); }
base::Result<ScrollParams> read_scroll_params_array(const json& v) {
  return array_only(v, "ScrollParams", read_scroll_params);
}
base::Result<WaitParams> read_wait_params_array(const json& v) { return array_only(v, "WaitParams", read_wait_params); }

}  // namespace mcp
