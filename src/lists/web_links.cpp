// Links to vorna-web; see web_links.h.
#include "lists/web_links.h"

#include "crypto/unsubscribe_token.h"
#include "lists/bounce_handling.h"
#include "lists/list_record.h"
#include "lists/list_table.h"
#include "settings/global_settings.h"

namespace vorna {

namespace {

// A link's own parts: nothing that would need escaping in a path, nor "." or "..".
bool IsLinkPart(std::string_view part) {
    // "." is a plain character, but a whole part of exactly "." or ".." would be read as a path
    // step rather than a literal segment, so those are refused along with the empty part.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

std::string Link(std::string_view kind, std::string_view list, std::string_view code) {
    const std::string& base = CurrentSettings()->webBaseUrl;
    // The list name must pass both checks and the code must pass IsLinkPart; any failure, or no
    // base, yields an empty string. For example, kind "confirm", list "news" and code "ab12" give
    // BASE/confirm/news/ab12.
    if (base.empty() || !IsUsableListName(list) || !IsLinkPart(list) || !IsLinkPart(code))
        return {};
    return base + "/" + std::string(kind) + "/" + std::string(list) + "/" + std::string(code);
}

}  // namespace

std::string ConfirmationLink(std::string_view list, std::string_view code) {
    return Link("confirm", list, code);
}

std::string ModerationLink(std::string_view list, std::string_view token) {
    return Link("moderate", list, token);
}

bool UnsubscribeIsPersonal() {
    // Holds under the same two conditions under which OneClickFieldsFor returns non-empty fields
    // (given at least one recipient).
    return !CurrentSettings()->webBaseUrl.empty() && !BounceSecret().empty();
}

PersonalFields OneClickFieldsFor(const ListRecord& list,
                                 const std::vector<std::string>& recipients) {
    PersonalFields personal;
    std::string base = CurrentSettings()->webBaseUrl;
    // The secret is fetched only when a base exists, so an empty base alone leaves it empty and
    // returns nothing below.
    std::string secret = base.empty() ? std::string() : BounceSecret();
    // No recipients also gives empty PersonalFields, not fields with no values.
    if (secret.empty() || recipients.empty()) return personal;
    // RFC 8058: the https link first; the mail form stays for clients without it.
    std::string unsubscribe =
        "List-Unsubscribe: <" + base + "/unsubscribe/" + std::string(kPersonalMark) + ">";
    // The mailto form follows the https link only for lists with add2369Headers set.
    if (list.add2369Headers)
        unsubscribe += ", <mailto:" + AdminAddress() + "?body=unsubscribe%20" + list.name + ">";
    personal.fields = {unsubscribe, "List-Unsubscribe-Post: List-Unsubscribe=One-Click"};
    // values line up with recipients by index, one token per recipient, each keyed by the secret
    // and the list name.
    personal.values.reserve(recipients.size());
    for (const std::string& recipient : recipients)
        personal.values.push_back(MakeUnsubscribeToken(secret, list.name, recipient));
    return personal;
}

}  // namespace vorna
