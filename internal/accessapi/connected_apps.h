// What the connected-app routes share: the grant an app receives, the
// one-time connect links that carry a grant before the app exists, the reply
// that hands out an app credential, and the checks of app ids, names and
// addresses.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/timex/timex.h"

namespace halyx::accessapi {

// The body limit of the two tokenless pairing routes and the heartbeat.
inline constexpr size_t maxAppPairingBodyBytes = 8192;
// The span of the usage summary of the administrator's view.
inline constexpr std::chrono::hours appUsageWindow{30 * 24};
inline constexpr std::string_view appPollSecretPrefix = "quav_halyx_app_poll_";
inline constexpr std::string_view appInviteCodePrefix = "quav_halyx_connect_";
inline constexpr std::chrono::minutes appInviteTTL{30};
inline constexpr size_t maxAppInvites = 16;
inline constexpr size_t appInviteRandomN = 32;
inline constexpr std::string_view appUserCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// Ids of apps taken from a path or a query: "^app_[A-Za-z0-9_-]{16,64}$".
bool validAppID(std::string_view id);
// "^[A-Za-z0-9][A-Za-z0-9.+_-]{0,63}$"
bool validAppVersion(std::string_view version);

// What an app is granted: access kinds in the order inference, web, tools;
// the models it may use (empty: all); its tool rules and tool profile.
struct appGrant {
  std::vector<domain::AppAccess> Access;
  std::vector<std::string> AllowedModels;
  std::vector<domain::ToolAccessRule> ToolAccess;
  std::string ToolProfileID;
};

// The kinds of left also in right, each once, in the order inference, web, tools.
std::vector<domain::AppAccess> intersectAppAccess(const std::vector<domain::AppAccess>& left,
                                                  const std::vector<domain::AppAccess>& right);

// An app's display name: white-space runs joined by single spaces; 1 to 80
// bytes of valid UTF-8 without control characters, else nullopt.
std::optional<std::string> cleanAppDisplayName(std::string_view value);

// An app's base URL: trimmed, 1 to 512 bytes, absolute http or https (scheme
// lowered), with a host, without user information, query or fragment.
std::optional<boost::urls::url> parseAppURL(std::string_view value);

// The label of an app's token: its name, " — ", and the host (with port) of
// its instance URL, or the whole URL when it has none.
std::string appTokenName(const domain::ConnectedApp& app);

// Eight characters of the user-code alphabet with "-" after the fourth.
errs::Result<std::string> newAppUserCode();

// ---- connect links

struct pendingAppInvite {
  appGrant Grant;
  timex::Time ExpiresAt;
};

inline const errs::Error& errAppInviteLimit = errs::sentinel("too many connect links are active");

// Open connect links by the hash of their code; in memory only, so a restart
// forgets every link. A link is spent by its first use, or expires after 30
// minutes (the expiry instant counts as expired); at most 16 are open.
class appInviteBroker {
 public:
  // A new code and its expiry; errAppInviteLimit while 16 links are open.
  errs::Result<std::pair<std::string, timex::Time>> mint(timex::Time now, appGrant grant);
  // The link of the code, removed; nullopt for an unknown, spent or expired code.
  std::optional<pendingAppInvite> consume(std::string_view code, timex::Time now);

 private:
  void prune(timex::Time now);
  std::mutex mu_;
  std::map<std::string, pendingAppInvite, std::less<>> active_;
};

}  // namespace halyx::accessapi
