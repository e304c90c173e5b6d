// The table of message keys. A caller that expands a new key adds it here, and the
// shipped language files follow (their test reads this table).
#include "text/message_keys.h"

#include <array>

namespace vorna {

namespace {

// Short names for the two forms, so each row stays on one line. The names match the two expansions
// of language.h: a buffer expansion replaces only the first "%b", "%a" and "%1", and a file
// expansion replaces every one in a single pass.
constexpr MessageForm kBuffer = MessageForm::Buffer;
constexpr MessageForm kFile = MessageForm::File;

// The element type and count are deduced from the rows, so adding a key is a single new row with
// no size to update. MessageKeys() then covers it at once. Rows are grouped by purpose, not
// sorted, and nothing depends on their order because FindMessageKey scans the whole array.
constexpr std::array kKeys{
    // Texts written into replies, notices and digests.
    MessageKey{"Commands.ImpossibleCombination", kFile, false, false, false},
    MessageKey{"Commands.ListNameNeeded", kFile, false, false, false},
    MessageKey{"Commands.configerror", kFile, false, false, false},
    MessageKey{"Commands.confirm.failure", kFile, false, false, false},
    MessageKey{"Commands.confirm.success", kFile, false, false, false},
    MessageKey{"Commands.nohelpfile", kFile, false, false, false},
    MessageKey{"Commands.nosuchfile", kFile, false, false, false},
    MessageKey{"Commands.notamember", kFile, false, false, false},
    MessageKey{"Commands.reply.End", kFile, false, false, false},
    MessageKey{"Commands.reply.NoneValid", kFile, false, false, false},
    MessageKey{"Commands.reply.Subject", kFile, false, false, false},
    MessageKey{"Commands.subscribe.ConfMailed", kFile, false, false, false},
    MessageKey{"Commands.subscribe.nowriteonly", kFile, false, false, false},
    MessageKey{"Commands.subscribe.restricted", kFile, false, false, false},
    MessageKey{"Commands.unsubscribe.ConfMailed", kFile, false, false, false},
    MessageKey{"Commands.unsubscribe.failure", kFile, false, false, false},
    MessageKey{"Commands.unsubscribe.success", kFile, false, false, false},
    MessageKey{"Commands.storefailure", kFile, false, false, false},
    MessageKey{"ListChecker.RemAttach", kFile, false, false, false},
    MessageKey{"ListChecker.ismoderated", kFile, false, false, false},
    MessageKey{"ListChecker.list.all", kFile, false, false, false},
    MessageKey{"ListChecker.list.subs", kFile, false, false, false},
    MessageKey{"ListChecker.listattr.moderated", kFile, false, false, false},
    MessageKey{"ListChecker.listattr.restricted", kFile, false, false, false},
    MessageKey{"Commands.nosuchlist", kFile, true, false, false},
    MessageKey{"Commands.reply.NoCommand", kFile, true, false, false},
    MessageKey{"Commands.reply.NotPlainText", kFile, true, false, false},
    MessageKey{"Commands.version", kFile, true, false, false},
    MessageKey{"Commands.who.unavailable", kFile, true, false, false},
    MessageKey{"Commands.badaddress", kFile, true, false, false},
    MessageKey{"Commands.confirm.full", kFile, true, false, false},
    MessageKey{"Archives.list.heading", kFile, true, false, false},
    MessageKey{"ListChecker.digest.Subject", kFile, true, false, false},
    MessageKey{"ListChecker.who.begin", kFile, true, false, false},
    MessageKey{"Commands.alreadysubscribed", kFile, true, true, false},
    MessageKey{"Commands.subscribe.success", kFile, true, true, false},
    MessageKey{"Commands.unsubscribe.notamember", kFile, true, true, false},
    MessageKey{"Archives.list.count", kFile, false, false, true},
    MessageKey{"ListChecker.list.count", kFile, false, false, true},
    MessageKey{"ListChecker.who.count", kFile, false, false, true},
    MessageKey{"Commands.toomanycommands", kFile, false, false, true},
    MessageKey{"Commands.toolarge", kFile, false, false, true},
    MessageKey{"Commands.confirm.toomany", kFile, true, false, true},
    MessageKey{"ListChecker.toolarge.Subject", kFile, true, false, false},
    MessageKey{"ListChecker.toolarge", kFile, true, true, true},
    MessageKey{"Bounces.probe.Subject", kFile, true, false, false},
    MessageKey{"Bounces.probe", kFile, true, true, false},
    MessageKey{"Bounces.disabled.Subject", kFile, true, false, false},
    MessageKey{"Bounces.disabled", kFile, true, true, true},
    MessageKey{"Bounces.incident.Subject", kFile, true, true, false},
    MessageKey{"Bounces.incident", kFile, true, true, true},
    MessageKey{"Bounces.summary.Subject", kFile, true, false, false},
    MessageKey{"Bounces.summary", kFile, true, false, true},
    MessageKey{"Commands.confirm.pending", kFile, true, true, true},
    MessageKey{"Commands.confirm.dailylimit", kFile, true, false, true},
    MessageKey{"Commands.subscribe.AddressAsked", kFile, true, true, false},
    MessageKey{"Commands.unsubscribe.AddressAsked", kFile, true, true, false},
    MessageKey{"ListChecker.confirm.origin", kFile, true, true, false},
    MessageKey{"ListChecker.confirm.web", kFile, false, false, false},
    MessageKey{"Moderation.held.Subject", kFile, true, true, false},
    MessageKey{"Moderation.held", kFile, true, true, false},
    MessageKey{"Moderation.held.answer", kFile, true, false, false},
    MessageKey{"Moderation.held.web", kFile, false, false, false},
    MessageKey{"Moderation.reason.moderated", kFile, false, false, false},
    MessageKey{"Moderation.reason.nonmember", kFile, false, false, false},
    MessageKey{"Moderation.rejected.Subject", kFile, true, false, false},
    MessageKey{"Moderation.rejected", kFile, true, true, false},
    MessageKey{"Moderation.rejected.noreason", kFile, false, false, false},
    MessageKey{"Moderation.expired.Subject", kFile, true, false, false},
    MessageKey{"Moderation.expired", kFile, true, false, true},
    MessageKey{"Commands.held.approved", kFile, true, false, false},
    MessageKey{"Commands.held.rejected", kFile, true, false, false},
    MessageKey{"Commands.held.discarded", kFile, true, false, false},
    MessageKey{"Commands.held.nosuch", kFile, false, false, false},
    MessageKey{"Commands.held.notowner", kFile, true, false, false},
    // Texts of log lines and of the console.
    MessageKey{"ListChecker.checkingnew", kBuffer, false, false, false},
    MessageKey{"ListChecker.processing.one", kBuffer, false, false, false},
    MessageKey{"ListChecker.rejectedbyfilter", kBuffer, false, false, false},
    MessageKey{"Vorna.CtrlC", kBuffer, false, false, false},
    MessageKey{"Vorna.checkingnew", kBuffer, false, false, false},
    MessageKey{"Vorna.finishing", kBuffer, false, false, false},
    MessageKey{"Vorna.started", kBuffer, false, false, false},
    MessageKey{"POPClient.BadPassword", kBuffer, false, false, false},
    MessageKey{"POPClient.NoAddress", kBuffer, false, false, false},
    MessageKey{"POPClient.NoConnection", kBuffer, false, false, false},
    MessageKey{"POPClient.NoOKreply", kBuffer, false, false, false},
    MessageKey{"POPClient.UserRejected", kBuffer, false, false, false},
    MessageKey{"SMTPOut.CantConnect", kBuffer, false, false, false},
    MessageKey{"SMTPOut.CantLogin", kBuffer, false, false, false},
    MessageKey{"Archives.log.created", kBuffer, true, false, false},
    MessageKey{"ListAdmin.requestfrom", kBuffer, true, false, false},
    MessageKey{"ListChecker.addinglist", kBuffer, true, false, false},
    MessageKey{"ListChecker.refreshinglist", kBuffer, true, false, false},
    MessageKey{"ListChecker.removing", kBuffer, true, false, false},
    MessageKey{"ListChecker.log.rejected", kBuffer, true, false, false},
    MessageKey{"ListChecker.log.unsubscribed", kBuffer, true, false, false},
    MessageKey{"ListChecker.logmail.ignored", kBuffer, true, false, false},
    MessageKey{"ListChecker.logmail.nofrom", kBuffer, true, false, false},
    MessageKey{"ListChecker.logmail.noticesuppressed", kBuffer, true, false, false},
    MessageKey{"ListChecker.logmail.rejected", kBuffer, true, false, false},
    MessageKey{"SMTPOut.CommandRejected", kBuffer, true, false, false},
    MessageKey{"Archives.log.createfail", kBuffer, true, true, false},
    MessageKey{"ListChecker.log.subscribed", kBuffer, true, true, false},
    MessageKey{"ListChecker.log.storefailed", kBuffer, true, true, false},
    MessageKey{"ListChecker.log.confirmlimit", kBuffer, true, false, true},
    MessageKey{"ListAdmin.automatic", kBuffer, true, true, false},
    MessageKey{"ListChecker.logmail.automatic", kBuffer, true, true, false},
    MessageKey{"ListChecker.logmail.failcount", kBuffer, false, false, true},
    MessageKey{"ListChecker.logmail.sent", kBuffer, true, false, true},
    MessageKey{"ListChecker.logmail.toolarge", kBuffer, true, true, true},
    MessageKey{"ListAdmin.toolarge", kBuffer, true, true, true},
};

}  // namespace

// The span views the constexpr array in static storage. Nothing is copied, the span stays valid
// for the whole run, and its length always equals the number of rows.
std::span<const MessageKey> MessageKeys() {
    return kKeys;
}

// A linear scan that compares each row's key with the given one exactly, byte by byte. Letter case
// counts, so "commands.reply.subject" does not find "Commands.reply.Subject", and no part of the
// key is cut. The returned pointer points into the static table and stays valid for the whole run.
const MessageKey* FindMessageKey(std::string_view key) {
    for (const MessageKey& entry : kKeys) {
        // The first matching row is returned, so if a key were ever listed twice, the later row
        // could not be reached through this lookup.
        if (entry.key == key) return &entry;
    }
    // A key that no row holds gives null. That includes a misspelt key and the empty string, since
    // every row has a non-empty key. Callers must check for null before reading the entry.
    return nullptr;
}

}  // namespace vorna
