// The one reader of RFC 5322 address fields (From, Reply-To, Sender, X-Original-Sender,
// Return-Path): mailboxes with or without display names, comments, encoded words,
// groups and the obsolete forms a lenient reader takes. Values only; nothing is thrown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct NamedAddress {
    std::string displayName;  // decoded to UTF-8; empty when there is none
    std::string address;      // local part "@" domain, without angle brackets
};

struct AddressList {
    std::vector<NamedAddress> mailboxes;  // in their order; members of groups included
    std::string failure;                  // why the field cannot be read; empty when it can

    bool Readable() const { return failure.empty(); }
};

// An address-list field value (after "Name:"). Empty members ("a@x, , b@y") are passed
// over; a field with no mailbox at all is readable and gives none.
[[nodiscard]] AddressList ParseAddressList(std::string_view value);

// A field that must hold exactly one mailbox (Sender, X-Original-Sender, the requester):
// a failure unless it does.
[[nodiscard]] AddressList ParseSingleMailbox(std::string_view value);

// A Return-Path value: "<>" is the null path (readable, one mailbox with an empty
// address); otherwise one mailbox, with or without angle brackets.
[[nodiscard]] AddressList ParseReturnPath(std::string_view value);

// The author of a message: From's one mailbox; with several, Sender's (RFC 5322 asks
// for a Sender then). A failure says why there is none. sender is the Sender field's
// value, when the message has one.
[[nodiscard]] AddressList AuthorOf(std::string_view from, const std::string* sender);

// The domain of a plain address (after its last "@"); empty when it has none.
std::string AddressDomain(std::string_view address);

}  // namespace vorna
