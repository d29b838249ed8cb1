// The spellings of every protocol enumeration, indexed by the enumeration's value: the names that
// travel in JSON and the names that diagnostics print.
#pragma once

#include <array>
#include <string_view>

namespace protocol::names {

// The sizes here are written out by hand. Too many names fail to compile, but too few leave empty
// entries at the end: name_of() would then return an empty string instead of "unknown(<n>)", and
// parse_name() would match empty text. Change the size together with the names.
inline constexpr std::array<std::string_view, 2> kEncoderKind = {"Hardware", "Software"};
// With a single entry, any value other than 0 prints as unknown.
inline constexpr std::array<std::string_view, 1> kVideoCodec = {"H264"};
inline constexpr std::array<std::string_view, 5> kMouseButton = {"Left", "Right", "Middle", "X1", "X2"};
inline constexpr std::array<std::string_view, 2> kButtonState = {"down", "up"};
inline constexpr std::array<std::string_view, 3> kAllKeysUpReason = {"focus_lost", "other", "session_ending"};
inline constexpr std::array<std::string_view, 3> kCursorShapeFormat = {"colour", "monochrome", "masked_colour"};
// Used for printing and for parsing, so moving an entry changes which preset a received name
// selects.
inline constexpr std::array<std::string_view, 4> kQualityPreset = {"auto", "low", "balanced", "high"};
// The same word can stand at different places in different tables: "timeout" is 1 here and 2 in
// kRejectReason. A name has a value only together with its table.
inline constexpr std::array<std::string_view, 3> kDisconnectReason = {"user", "timeout", "transport_error"};
inline constexpr std::array<std::string_view, 2> kChatSender = {"user", "agent"};
// Reserved2 and Reserved3 keep positions 2 and 3 filled. Removing them would shift KeyframeRequest
// from 4 to 2 and misname each kind after it.
inline constexpr std::array<std::string_view, 15> kControlKind = {
    "Hello",         "CapabilitiesUpdate", "Reserved2", "Reserved3",        "KeyframeRequest", "SetQuality",
    "SelectMonitor", "Goodbye",            "Input",     "Cursor",           "Chat",            "PairingOffer",
    "PairingAck",    "PairingChallenge",   "PairingProof"};
// These names are also the labels that data_channel_from_label() looks up, so a changed spelling
// stops the old label from being recognised.
inline constexpr std::array<std::string_view, 5> kDataChannel = {"control", "input-fast", "input-reliable", "cursor",
                                                          "chat"};
inline constexpr std::array<std::string_view, 4> kSenderRole = {"nobody", "host", "controller", "either"};
inline constexpr std::array<std::string_view, 5> kWireErrorKind = {"Empty", "UnsupportedVersion", "Truncated", "TooLarge",
                                                            "Corrupt"};
inline constexpr std::array<std::string_view, 4> kRejectReason = {"busy", "declined", "timeout", "unavailable"};
// Runs parallel to kRejectReason: position 1 is "declined" there and "Declined" here. A reason
// added to one table must go to the same place in the other.
inline constexpr std::array<std::string_view, 4> kRejectDisplay = {"Busy", "Declined", "Timeout", "Unavailable"};
inline constexpr std::array<std::string_view, 2> kCancelReason = {"user", "collision"};
// Follows the order of kCancelReason in the same way.
inline constexpr std::array<std::string_view, 2> kCancelDisplay = {"User", "Collision"};
// Must stay in step with kBodyVariant: position 7 is "ice_candidate" here and "IceCandidate"
// there.
inline constexpr std::array<std::string_view, 12> kBodyKind = {
    "register", "heartbeat",     "connect_request", "accept", "reject",     "offer",
    "answer",   "ice_candidate", "ice_complete",    "cancel", "disconnect", "error"};
inline constexpr std::array<std::string_view, 7> kAccountAction = {"register",   "login_pre",  "login",   "logout",
                                                            "roster_get", "roster_put", "presence"};
// Variant names as diagnostics print them.
inline constexpr std::array<std::string_view, 12> kBodyVariant = {
    "Register", "Heartbeat",    "ConnectRequest", "Accept", "Reject",     "Offer",
    "Answer",   "IceCandidate", "IceComplete",    "Cancel", "Disconnect", "Error"};
// Same order as kAccountAction, so position 4 is "roster_get" there and "RosterGet" here.
inline constexpr std::array<std::string_view, 7> kAccountVariant = {"Register",  "LoginPre",  "Login",   "Logout",
                                                                    "RosterGet", "RosterPut", "Presence"};

}  // namespace protocol::names
