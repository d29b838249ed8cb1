/*
 * Answers two questions about a host or controller event without the caller knowing which
 * alternative it holds: what it is called, and which received message, if any, it came from. The
 * overloads for both event types forward to one visiting template per question, so a new event
 * needs only its own members.
 */
#include "session_runtime/session_events.hpp"

#include <type_traits>

namespace node {
namespace {

// The events that come from a received envelope carry the message id of that envelope.
template <class E>
concept CarriesMessageId = requires(const E& e) { e.message_id; };

template <class Variant>
std::string_view name_of(const Variant& event) {
  return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::kName; }, event);
}

template <class Variant>
std::optional<std::string_view> message_id_of(const Variant& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        if constexpr (CarriesMessageId<std::decay_t<decltype(e)>>) {
          // The view borrows the text of the event and must not outlive it.
          return std::string_view(e.message_id);
        } else {
          return std::nullopt;
        }
      },
      event);
}

}  // namespace

std::string_view event_name(const HostEvent& event) { return name_of(event); }
std::string_view event_name(const ControllerEvent& event) { return name_of(event); }

std::optional<std::string_view> inbound_message_id(const HostEvent& event) { return message_id_of(event); }
std::optional<std::string_view> inbound_message_id(const ControllerEvent& event) {
  return message_id_of(event);
}

}  // namespace node
