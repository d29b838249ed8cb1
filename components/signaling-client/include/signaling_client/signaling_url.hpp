// The URLs of the signaling endpoint: the WebSocket URL and the HTTP URL, and how a WebSocket URL
// splits into scheme, host, port and request target.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "signaling_client/ws_link.hpp"

namespace node {

// signaling_ws_url(): "https://x" becomes "wss://x", "http://x" becomes "ws://x" (the scheme in any
// case), then path, "?device_id=" and the device id, as they are. Any other base URL (no scheme, ws://,
// wss://, ...) gives an empty text, which parse_ws_url refuses: no scheme is guessed for the token.
std::string signaling_ws_url(const RemoteSignalingConfig& config);

// check_signaling_base_url(): the base URL begins with "https://" or "http://" (in any case) followed
// by a host and, when it names one, a port from 1 to 65535 (as parse_ws_url() reads it), and holds no
// blank or control character; else an invalid-input error that names the URL (quoted and escaped
// where it holds such a character).
base::Status check_signaling_base_url(std::string_view base_url);

// signaling_http_url(): base_url, path, "?device_id=" and the device id, as they are.
std::string signaling_http_url(const RemoteSignalingConfig& config);

// parse_ws_url() splits at the first "://" (scheme "ws" or "wss"), takes the authority up to the first
// "/" and the port after its last ":" (digits with one optional leading "+", at most 65535; default 80
// for ws and 443 for wss). IPv6 literals keep their brackets out of the host.
base::Result<WsEndpoint> parse_ws_url(std::string_view url);

// host_header_value() is the host (IPv6 literals in brackets), with ":<port>" when the port is not
// the scheme's default.
std::string host_header_value(const WsEndpoint& endpoint);

}  // namespace node
