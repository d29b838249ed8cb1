// The role scripts of the console peer. Each drives the engine through a run frame, fills the
// verdict, writes its progress lines (tagged "[e2e-host]", "[e2e-ctrl]" or "[e2e-ctrl-fail]") and
// returns pass or fail, or the refusal of a command it could not do without.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "child_args.hpp"
#include "run_frame.hpp"
#include "viewer_probe.hpp"

namespace drovik {

// run_host() takes the machine online as a host, accepts the first consent prompt after 400 ms and
// passes when the host is Online again after the controller ended the session (cause Peer); any other
// end fails at once with its cause. With `expect_no_session` it also passes when no session was
// established within 25 s of the acceptance and the host, stopped, comes to rest.
ScriptResult run_host(RunFrame& frame, bool expect_no_session);

// run_controller() connects to the host named by the host status file, optionally probes the agent
// path, runs the stream window (focus loss, resize, quality, monitor, close) and passes when the
// close has ended the session (cause User), the controller machine is Disconnected and the picture
// never stayed too old (PictureWatch). An attempt or a session that ends any other way fails at once
// with its cause.
ScriptResult run_controller(RunFrame& frame, const ChildArgs& args, ViewerProbe& viewer);

// run_controller_expect_failure() connects to the host and passes when the attempt ends without
// Connected, by Timeout, code "timeout", with the no-relay hint.
ScriptResult run_controller_expect_failure(RunFrame& frame, const std::filesystem::path& host_status_file);

// find_host(): the controllers' first phase. Sends ControllerStart and waits until this machine is
// Online and the host file shows host_state "Online" and a device id, which it returns; nothing (with
// final_note "host status file missing device id") when the deadline passes first.
base::Result<std::optional<std::string>, Refusal> find_host(RunFrame& frame,
                                                            const std::filesystem::path& host_status_file);

// The hint a session end by timeout carries: relays are not supported.
inline constexpr const char* kNoRelayHint =
    "This build supports direct connections only (no relay). If both machines are behind symmetric NAT "
    "or UDP is blocked, the connection cannot be established until TURN is added (deferred by the MVP "
    "plan).";

// quality_preset_of() maps the --quality text, compared exactly: "auto", "low", "balanced"; any other
// text is high.
protocol::QualityPreset quality_preset_of(const std::string& text);

// seconds_text() is a float in its shortest form that reads back to the same value, with ".0" after
// a whole number ("21.5", "10.0").
std::string seconds_text(double seconds);

}  // namespace drovik
