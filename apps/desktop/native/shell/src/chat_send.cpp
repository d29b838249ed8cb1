// chat_send: the page's line, checked, goes out through send_chat_line (app_core/chat_delivery.hpp).
#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/chat_delivery.hpp"
#include "commands.hpp"
#include "jsonio/utf8.hpp"
#include "store/connection_code.hpp"

using app_core::AppHandle;
using app_core::send_chat_line;

namespace shell {

Reply chat_send(const AppHandle& app, const ChatSendArgs& args) {
  // Trimming comes before the empty test, so a line of spaces is refused and "  hi " goes out as
  // "hi".
  const std::string text(utf8::trim(args.text));
  if (text.empty()) return base::invalid_input("empty message");
  // Delivery uses the code as returned by the check, not the page's own spelling; a bad code stops
  // here.
  ORV_ASSIGN_OR_RETURN(const std::string peer, store::read_connection_code(args.code));
  ORV_TRY(send_chat_line(app, *app.services().chat, peer, text, args.agent));
  return std::string(kNull);
}

}  // namespace shell
