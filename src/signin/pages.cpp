// The sign-in pages: a dark centred card each; scripts use textContent only.
#include "signin/pages.hpp"

namespace orvex::signin {
namespace {

// Holds the complete HTML pages as constants. The two callback pages exist because browsers do not
// send the part of an address after "#" to a server: their scripts read it and post it with fetch
// to /complete on the same origin, where sign_in.cpp checks the state. Both read the address
// first, then replace it with the bare path, so the values leave the address bar and the history
// entry before the request goes out. The JSON content type they set is required by is_json. The
// cancel page is plain text without a script.
constexpr std::string_view kDiscordCallback = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvex — Discord Connected</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#07060d;color:#eceaf5;font-family:system-ui,sans-serif}
.card{max-width:420px;padding:32px 36px;border-radius:18px;background:#14121f;border:1px solid #2a2640;box-shadow:0 20px 60px rgba(0,0,0,.5);text-align:center}
.mark{width:44px;height:44px;margin:0 auto 16px;border-radius:12px;background:linear-gradient(135deg,#7c5cff,#5865f2)}
h1{font-size:20px;margin:0 0 10px}p{margin:0;color:#a9a4c2;line-height:1.5}
</style></head><body><div class="card"><div class="mark"></div>
<h1 id="title">Finishing Discord sign-in…</h1><p id="text">Linking your Discord account with Orvex.</p></div>
<script>
(function () {
  var hash = new URLSearchParams(location.hash.replace(/^#/, ''));
  var query = new URLSearchParams(location.search);
  var token = hash.get('access_token') || '';
  var error = hash.get('error_description') || hash.get('error') || query.get('error_description') || query.get('error') || '';
  var state = hash.get('state') || query.get('state') || '';
  function show(title, text) {
    document.getElementById('title').textContent = title;
    document.getElementById('text').textContent = text;
  }
  history.replaceState(null, '', location.pathname);
  fetch('/complete', {method: 'POST', headers: {'Content-Type': 'application/json'},
                      body: JSON.stringify({access_token: token, error: error, state: state})})
    .then(function () {
      if (token) show('Connected to Orvex', 'Your Discord account is now linked. You can close this browser tab.');
      else show('Sign-in Incomplete', error || 'No access token received from Discord.');
    })
    .catch(function () { show('Could not reach Orvex', 'Please return to Orvex and try again.'); });
})();
</script></body></html>
)html";

// Has no script, so it reads nothing from the address and posts nothing back. That lets it serve
// both the declined callback and whatever reaches a held port.
constexpr std::string_view kCancel = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvex</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#07060d;color:#eceaf5;font-family:system-ui,sans-serif}
.card{max-width:420px;padding:32px 36px;border-radius:18px;background:#14121f;border:1px solid #2a2640;text-align:center}
h1{font-size:20px;margin:0 0 10px}p{margin:0;color:#a9a4c2;line-height:1.5}
</style></head><body><div class="card"><h1>Authorization Cancelled</h1>
<p>Discord sign-in was cancelled. You can close this tab and return to Orvex.</p></div></body></html>
)html";

// Posts the fragment undecoded and without its "#", or the query when there is no fragment. The
// state is looked for in the query first, where with_state puts it when it marks the redirect
// address: "?state=S#a=1" posts state "S" and result "a=1". The texts change to signed in only on
// a successful status; a refusal or a failed request leaves the page as it was. The tab is asked
// to close 900 ms later, so the message can be read.
constexpr std::string_view kHostedCallback = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Orvex Auth</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#07060d;color:#eceaf5;font-family:system-ui,sans-serif}
.card{max-width:420px;padding:32px 36px;border-radius:18px;background:#14121f;border:1px solid #2a2640;text-align:center}
h1{font-size:20px;margin:0 0 10px}p{margin:0;color:#a9a4c2;line-height:1.5}
</style></head><body><div class="card"><h1 id="title">Completing Orvex Sign-In…</h1>
<p id="text">Syncing session with Orvex Desktop Studio…</p></div>
<script>
(function () {
  var fragment = location.hash.replace(/^#/, '');
  var query = location.search.replace(/^\?/, '');
  var state = new URLSearchParams(query).get('state') || new URLSearchParams(fragment).get('state') || '';
  history.replaceState(null, '', location.pathname);
  fetch('/complete', {method: 'POST', headers: {'Content-Type': 'application/json'},
                      body: JSON.stringify({state: state, result: fragment || query})})
    .then(function (r) {
      if (!r.ok) return;
      document.getElementById('title').textContent = 'Signed In to Orvex ✓';
      document.getElementById('text').textContent = 'You can close this tab and return to Orvex Studio.';
      setTimeout(function () { window.close(); }, 900);
    })
    .catch(function () {});
})();
</script></body></html>
)html";

}  // namespace

// The views returned here point into constants that live as long as the program, so callers may
// keep them without copying.
std::string_view discord_callback_page() { return kDiscordCallback; }
std::string_view build_cancel_page() { return kCancel; }
std::string_view hosted_callback_page() { return kHostedCallback; }

}  // namespace orvex::signin
