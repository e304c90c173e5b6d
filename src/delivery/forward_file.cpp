// Reading and writing the header of forward files; see forward_file.h.
#include "delivery/forward_file.h"

#include "text/address_check.h"

namespace vorna {

namespace {

constexpr std::string_view kMagic{"V000\0\0\0\0\0", 9};

bool IsNullSender(std::string_view sender) {
    return sender == "<>";
}

}  // namespace

bool ParseForwardHeader(std::string_view bytes, ForwardHeader& header, std::string& problem) {
    header = ForwardHeader{};
    if (bytes.size() > kForwardHeaderLimit) bytes = bytes.substr(0, kForwardHeaderLimit);
    if (bytes.size() < kForwardFixedHeader || bytes.substr(0, kMagic.size()) != kMagic) {
        problem = "not a forward file (no \"V000\" header)";
        return false;
    }
    unsigned char flag = static_cast<unsigned char>(bytes[9]);
    if (flag > 1) {
        problem = "sender flag is neither 0 nor 1";
        return false;
    }
    size_t open = bytes.find('(', kForwardFixedHeader);
    if (open == std::string_view::npos || open - kForwardFixedHeader > kForwardSenderLimit) {
        problem = "envelope sender not ended by \"(\" within " +
                  std::to_string(kForwardSenderLimit) + " characters";
        return false;
    }
    std::string_view sender = bytes.substr(kForwardFixedHeader, open - kForwardFixedHeader);
    bool nullSender = IsNullSender(sender);
    if (!nullSender && !IsAcceptableAddress(sender)) {
        problem = "envelope sender is not a usable address";
        return false;
    }
    if (nullSender == (flag == 1)) {
        problem = "sender flag does not match the envelope sender";
        return false;
    }
    size_t close = bytes.find(')', open + 1);
    if (close == std::string_view::npos) {
        problem = "recipient list not ended by \")\"";
        return false;
    }
    std::string_view list = bytes.substr(open + 1, close - open - 1);
    if (list.empty()) {
        problem = "no recipient";
        return false;
    }
    std::vector<std::string> recipients;
    while (true) {
        size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        if (one.size() > kForwardRecipientLimit || !IsAcceptableAddress(one)) {
            problem =
                "recipient " + std::to_string(recipients.size() + 1) + " is not a usable address";
            return false;
        }
        if (recipients.size() == kForwardRecipientCount) {
            problem = "more than " + std::to_string(kForwardRecipientCount) + " recipients";
            return false;
        }
        recipients.emplace_back(one);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    header.sender = std::string(sender);
    header.recipients = std::move(recipients);
    header.messageOffset = close + 1;
    return true;
}

std::string ForwardHeaderBytes(std::string_view sender,
                               const std::vector<std::string>& recipients) {
    std::string out(kMagic);
    std::string_view envelope = sender.empty() ? std::string_view("<>") : sender;
    out.push_back(IsNullSender(envelope) ? '\0' : '\1');
    out.append(envelope);
    out.push_back('(');
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(recipients[i]);
    }
    out.push_back(')');
    return out;
}

}  // namespace vorna
