#pragma once
// The pages the sign-in servers answer a browser with. Constant texts; any thread.
#include <string_view>

namespace orvex::signin {

// Reads the token, the error and the state Discord put in the address and posts them to
// /complete as JSON, then says how it went. Texts from the address are shown as text only.
std::string_view discord_callback_page();
// Shown when the user declined the authorization.
std::string_view build_cancel_page();
// Posts what the hosted project put in the address, with its state, to /complete.
std::string_view hosted_callback_page();

}  // namespace orvex::signin
