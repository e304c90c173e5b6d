/*
 * Serves the pages behind the unsubscribe, confirmation and moderation links in mails. Each
 * handler first checks the path segments after the action name and answers 404 through NotALink
 * when they do not fit. A GET only looks the link up and shows a form that posts back to the same
 * path, so opening a link changes nothing. A POST carries out the action, and ResultPage turns its
 * outcome into a status code. Every page is built by ActionAnswer, so each answer carries the
 * safety fields and no-store.
 */
#include "web/action_pages.h"

#include "web/html.h"
#include "web/request_target.h"

namespace vorna {

namespace {

// Tokens and codes are URL-safe text; anything else is no link of ours.
bool IsLinkText(const std::string& text) {
    // Only the unreserved URL characters pass, so a segment such as "a%2Fb" or "a/b" is refused.
    // An empty segment, or one over 512 characters, is refused as well.
    if (text.empty() || text.size() > 512) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == '~';
        if (!ok) return false;
    }
    return true;
}

// The breadcrumb trail is "Lists", linking to site.root + "/", followed by the page title with no
// link.
HttpResponse ActionAnswer(const SiteSettings& site, int status, const std::string& title,
                          const std::string& content) {
    HttpResponse response;
    response.status = status;
    response.body =
        RenderPage(site.root, title, {{"Lists", site.root + "/"}, {title, ""}}, content);
    AddSafetyFields(response);
    // A page about one person's link is kept by no cache.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// This one answer covers a wrong segment count, a bad segment and a link the view does not know,
// so the page tells a visitor nothing about which of these it was.
HttpResponse NotALink(const SiteSettings& site) {
    return ActionAnswer(site, 404, "Link not valid",
                        "<p>This link is not valid, or no longer: nothing was changed.</p>\n");
}

std::string PostForm(const std::string& action, const std::string& fields) {
    // Only the action is escaped here; the fields go in as raw markup, so callers pass fixed HTML
    // in them.
    return "<form method=\"post\" action=\"" + EscapeHtml(action) + "\">\n" + fields + "</form>\n";
}

HttpResponse ResultPage(const SiteSettings& site, const std::string& title,
                        const WebActionResult& result) {
    int status = 200;
    // kInvalid gives 404, like NotALink, and kFailed gives 503. Done and nothing to do both stay
    // 200, so repeating an action that already happened still shows a normal page.
    switch (result.outcome) {
        case WebActionOutcome::kDone:
        case WebActionOutcome::kNothingToDo:
            break;
        case WebActionOutcome::kInvalid:
            status = 404;
            break;
        case WebActionOutcome::kFailed:
            status = 503;
            break;
    }
    HttpResponse response =
        ActionAnswer(site, status, title, "<p>" + EscapeHtml(result.message) + "</p>\n");
    // A failed action is taken as passing, so the client is told to retry after 60 seconds.
    if (status == 503) response.headers.emplace_back("Retry-After", "60");
    return response;
}

std::string Here(const SiteSettings& site, const char* action,
                 const std::vector<std::string>& rest) {
    std::string path = site.root + "/" + action;
    // Each segment is escaped again, so the form's action URL matches the path the page was
    // reached by.
    for (const std::string& segment : rest) path += "/" + EscapeUrlComponent(segment);
    return path;
}

}  // namespace

bool IsOneClickBody(const HttpRequest& request) {
    // For multipart bodies this is a plain substring test: the field name and "One-Click" need
    // only appear somewhere in the body. A url-encoded body must parse and give exactly
    // "List-Unsubscribe=One-Click".
    if (request.contentType.rfind("multipart/form-data", 0) == 0)
        return request.body.find("name=\"List-Unsubscribe\"") != std::string::npos &&
               request.body.find("One-Click") != std::string::npos;
    std::vector<std::pair<std::string, std::string>> pairs;
    return ParseFormText(request.body, pairs) && ValueOf(pairs, "List-Unsubscribe") == "One-Click";
}

HttpResponse UnsubscribePage(const SiteSettings& site, const WebActionContext& context,
                             const HttpRequest& request, const std::vector<std::string>& rest) {
    // Exactly one segment, the token, is allowed.
    if (rest.size() != 1 || !IsLinkText(rest[0])) return NotALink(site);
    const std::string& token = rest[0];
    if (request.method == "POST") {
        // A POST without the one-click field is refused with 400 before any token is looked up.
        if (!IsOneClickBody(request))
            return ActionAnswer(site, 400, "Unsubscribe",
                                "<p>The request does not say \"List-Unsubscribe=One-Click\"; "
                                "nothing was changed.</p>\n");
        return ResultPage(site, "Unsubscribe", Unsubscribe(context, token));
    }
    WebActionView view = ViewUnsubscribe(context, token);
    if (!view.valid) return NotALink(site);
    // The address shows masked: a link may have been passed on with the mail.
    std::string content =
        "<p>" + EscapeHtml("Leave the list " + view.list + ".") +
        "</p>\n<p class=\"muted\">Address: " + EscapeHtml(MaskAddress(view.address)) + "</p>\n";
    content += PostForm(Here(site, "unsubscribe", rest),
                        "<input type=\"hidden\" name=\"List-Unsubscribe\" value=\"One-Click\">\n"
                        "<button type=\"submit\">Unsubscribe</button>\n");
    return ActionAnswer(site, 200, "Unsubscribe from " + view.list, content);
}

HttpResponse ConfirmPage(const SiteSettings& site, const WebActionContext& context,
                         const HttpRequest& request, const std::vector<std::string>& rest) {
    // Of the two segments only the second is checked as link text; the first is passed on as it is
    // and is escaped only when Here builds the form path.
    if (rest.size() != 2 || !IsLinkText(rest[1])) return NotALink(site);
    if (request.method == "POST")
        return ResultPage(site, "Confirmation", Confirm(context, rest[0], rest[1]));
    WebActionView view = ViewConfirmation(context, rest[0], rest[1]);
    if (!view.valid) return NotALink(site);
    std::string content = "<p>" + EscapeHtml(view.what) + "</p>\n<p class=\"muted\">Address: " +
                          EscapeHtml(MaskAddress(view.address)) + "</p>\n";
    content += PostForm(Here(site, "confirm", rest), "<button type=\"submit\">Confirm</button>\n");
    content +=
        "<p class=\"muted\">If you did not ask for this, leave this page: nothing changes.</p>\n";
    return ActionAnswer(site, 200, "Confirm for " + view.list, content);
}

HttpResponse ModeratePage(const SiteSettings& site, const WebActionContext& context,
                          const HttpRequest& request, const std::vector<std::string>& rest) {
    if (rest.size() != 2 || !IsLinkText(rest[1])) return NotALink(site);
    if (request.method == "POST") {
        std::vector<std::pair<std::string, std::string>> form;
        // A body that does not parse leaves no decision, which ends in the 400 answer below.
        if (!ParseFormText(request.body, form)) form.clear();
        std::string decision = ValueOf(form, "decision");
        ModerationChoice choice;
        if (decision == "approve")
            choice = ModerationChoice::kApprove;
        else if (decision == "reject")
            choice = ModerationChoice::kReject;
        else if (decision == "discard")
            choice = ModerationChoice::kDiscard;
        else
            return ActionAnswer(site, 400, "Held post",
                                "<p>No decision was given; nothing was changed.</p>\n");
        return ResultPage(site, "Held post", Moderate(context, rest[0], rest[1], choice));
    }
    WebActionView view = ViewModeration(context, rest[0], rest[1]);
    if (!view.valid) return NotALink(site);
    std::string content = "<p>" + EscapeHtml(view.what) + "</p>\n";
    content +=
        PostForm(Here(site, "moderate", rest),
                 "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>\n"
                 "<button type=\"submit\" name=\"decision\" value=\"reject\">Reject</button>\n"
                 "<button type=\"submit\" name=\"decision\" value=\"discard\">Discard</button>\n");
    return ActionAnswer(site, 200, "Held post on " + view.list, content);
}

}  // namespace vorna
