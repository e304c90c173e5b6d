// The pages behind the keyed links of mail: one-click unsubscribe (RFC 8058), confirming
// a (un)subscription, an owner's decision on a held post. GET shows what the button will
// do and changes nothing; POST does it and answers at once (no redirect).
#pragma once

#include <string>
#include <vector>

#include "control/web_actions.h"
#include "web/http_server.h"
#include "web/site_settings.h"

namespace vorna {

// `rest`: the segments after the action's name ("unsubscribe", "confirm", "moderate").
HttpResponse UnsubscribePage(const SiteSettings& site, const WebActionContext& context,
                             const HttpRequest& request, const std::vector<std::string>& rest);
HttpResponse ConfirmPage(const SiteSettings& site, const WebActionContext& context,
                         const HttpRequest& request, const std::vector<std::string>& rest);
HttpResponse ModeratePage(const SiteSettings& site, const WebActionContext& context,
                          const HttpRequest& request, const std::vector<std::string>& rest);

// The body says what RFC 8058 asks a one-click POST to say.
bool IsOneClickBody(const HttpRequest& request);

}  // namespace vorna
