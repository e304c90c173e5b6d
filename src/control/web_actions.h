// What the web pages may change, each through a keyed link mailed to the person concerned:
// one-click unsubscribe (RFC 8058), confirming a (un)subscription, and an owner's decision
// on a held post. A View changes nothing (link scanners fetch every URL); the matching
// action does it, once: a second call finds nothing left to do. Changes go to the store
// and reach the daemon as vornactl's do. The store is the configuration in the current
// directory unless a path is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

struct WebActionContext {
    std::string configPath;  // empty: the configuration in the current directory
};

struct WebActionView {
    bool valid = false;   // the link is whole, its HMAC right, and it names something to do
    std::string list;     // the list's name
    std::string address;  // the member or poster concerned (the page masks it)
    std::string what;     // plain text: what the button will do
};

enum class WebActionOutcome : uint8_t {
    kDone,
    kNothingToDo,  // already done, or the member has left: harmless
    kInvalid,      // forged, for another list, or expired: nothing changed
    kFailed,       // could not be saved; nothing changed (the page says try again)
};

struct WebActionResult {
    WebActionOutcome outcome = WebActionOutcome::kInvalid;
    std::string message;  // plain text for the page
};

// "/unsubscribe/TOKEN": the token names the list and the member.
WebActionView ViewUnsubscribe(const WebActionContext& context, std::string_view token);
WebActionResult Unsubscribe(const WebActionContext& context, std::string_view token);

// "/confirm/LIST/CODE": the code of a pending confirmation request.
WebActionView ViewConfirmation(const WebActionContext& context, std::string_view list,
                               std::string_view code);
WebActionResult Confirm(const WebActionContext& context, std::string_view list,
                        std::string_view code);

// "/moderate/LIST/TOKEN": the token of a held post, mailed to the owners.
enum class ModerationChoice : uint8_t { kApprove, kReject, kDiscard };
WebActionView ViewModeration(const WebActionContext& context, std::string_view list,
                             std::string_view token);
WebActionResult Moderate(const WebActionContext& context, std::string_view list,
                         std::string_view token, ModerationChoice choice);

}  // namespace vorna
