// The nine tools as a client sees them: names, descriptions, the input schemas generated from the
// parameter records, the reading of a call's arguments into a record, and the two result texts.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "mcp/protocol.hpp"

namespace mcp {

// The parameter records whose schemas are published.
enum class ParamRecord { None, Connect, Click, TypeText, Key, Scroll, Wait };

// input_schema() is the record's input schema, built once and kept for the process: for None the
// object schema {"properties":{},"type":"object"}; otherwise a JSON Schema (draft 2020-12) with
// "$schema", "title" (the record's name), "type" "object", "properties" and, when the record has
// required fields, "required" in field order. Keys are written in ascending byte order.
const nlohmann::json& input_schema(ParamRecord record);

// The registration order of the tools; a listing sorts them by name.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  ParamRecord params;
};
inline constexpr ToolSpec kToolSpecs[] = {
    {"kestrum_status", "Kestrum engine status: host/controller state, live session id, input counters \u2014 JSON text.",
     ParamRecord::None},
    {"kestrum_connect",
     "Connect to a remote machine by its connection code (16-hex). The host human still accepts the consent prompt.",
     ParamRecord::Connect},
    {"kestrum_disconnect", "Disconnect the current session (controller role).", ParamRecord::None},
    {"kestrum_screenshot",
     "Capture the remote machine's screen (JPEG image + text metadata with dimensions). Coordinate space for "
     "kestrum_click is this screenshot's pixels.",
     ParamRecord::None},
    {"kestrum_click",
     "Click at screenshot-pixel coordinates (x, y from the last kestrum_screenshot). button: left (default), right, "
     "middle.",
     ParamRecord::Click},
    {"kestrum_type_text",
     "Type text on the remote machine (Unicode text input; use for anything printable). Text payloads are never "
     "logged.",
     ParamRecord::TypeText},
    {"kestrum_key",
     "Press a named key once (press+release): escape, enter, tab, backspace, delete, home, end, pageup, pagedown, "
     "arrows (up/down/left/right), space, alt, ctrl, shift, win, f1-f12. Use kestrum_type_text for printable "
     "characters.",
     ParamRecord::Key},
    {"kestrum_scroll", "Scroll the mouse wheel: delta_v in wheel clicks (positive = up, negative = down).",
     ParamRecord::Scroll},
    {"kestrum_wait_connected",
     "Wait up to timeout_ms (default 30000) for the controller session to reach Connected (i.e. the host human "
     "accepted). Returns the final state.",
     ParamRecord::Wait},
};

// The reader's failure: RpcError -32602 "failed to deserialize parameters: {reader's message}".
RpcError deserialize_failure(const base::Error& reader_error);

// mcp_ok_result() is {"detail":"...","ok":true}; mcp_err_result() {"error":"...","kind":"...","ok":false};
// both compact, strings escaped as JSON requires and other characters kept as UTF-8.
std::string mcp_ok_result(std::string_view detail);
std::string mcp_err_result(std::string_view kind, std::string_view error);

}  // namespace mcp
