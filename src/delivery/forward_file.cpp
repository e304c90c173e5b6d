// Reading and writing the header of forward files; see forward_file.h.
#include "delivery/forward_file.h"

#include "text/address_check.h"

namespace vorna {

namespace {

// Reads and writes the start of a forward file: nine magic bytes, a sender flag byte, the envelope
// sender up to "(", the comma-joined recipients up to ")", and in the "V001" form one
// length-prefixed header block per recipient. ParseForwardHeader checks the fields in layout order
// and stops at the first failure; header is reset first and filled only at the end, so a failed
// parse leaves it empty. ForwardHeaderBytes builds the same layout and checks nothing itself.
constexpr std::string_view kMagic{"V000\0\0\0\0\0", 9};
constexpr std::string_view kBlockMagic{"V001\0\0\0\0\0", 9};
constexpr size_t kBlockLengthDigits = 5;

bool IsNullSender(std::string_view sender) {
    return sender == "<>";
}

// The blocks after the recipient list, one per recipient; false with problem (and
// *truncated when the bytes end inside them).
bool ParseBlocks(std::string_view bytes, size_t& at, size_t count, std::vector<std::string>& blocks,
                 std::string& problem, bool& truncated) {
    // Each pass reads "<digits>:" and then exactly that many bytes, moving at past them; e.g.
    // "6:X: y\r\n" yields "X: y\r\n" and advances at by 8.
    for (size_t i = 0; i < count; ++i) {
        size_t colon = bytes.find(':', at);
        if (colon == std::string_view::npos) {
            // At most five bytes without a colon may be the start of a length whose colon is still
            // to come, so more of the file may complete it.
            truncated = bytes.size() - at <= kBlockLengthDigits;
            problem = "block " + std::to_string(i + 1) + " has no length";
            return false;
        }
        std::string_view digits = bytes.substr(at, colon - at);
        size_t length = 0;
        // One spelling for each length: no leading zero.
        if (digits.empty() || digits.size() > kBlockLengthDigits ||
            digits.find_first_not_of("0123456789") != std::string_view::npos ||
            (digits.size() > 1 && digits[0] == '0')) {
            problem = "block " + std::to_string(i + 1) + " has no length";
            return false;
        }
        // Five digits at most, so the sum cannot overflow; "0" is the only spelling of an empty
        // block.
        for (char c : digits) length = length * 10 + static_cast<size_t>(c - '0');
        if (length > kForwardBlockLimit) {
            problem = "block " + std::to_string(i + 1) + " is longer than " +
                      std::to_string(kForwardBlockLimit) + " bytes";
            return false;
        }
        if (bytes.size() - colon - 1 < length) {
            truncated = true;
            problem = "block " + std::to_string(i + 1) + " is cut off";
            return false;
        }
        std::string_view block = bytes.substr(colon + 1, length);
        if (!IsHeaderBlock(block)) {
            problem = "block " + std::to_string(i + 1) + " is no header fields";
            return false;
        }
        blocks.emplace_back(block);
        at = colon + 1 + length;
    }
    return true;
}

}  // namespace

// An empty block passes. Each line runs to its CR LF: a missing final CR LF makes find fail, and a
// bare CR or LF inside a line fails the control byte check. "A: 1\r\n b\r\n" passes, its second
// line continuing the first; "A: 1\r\n\r\n" fails at the empty line.
bool IsHeaderBlock(std::string_view block) {
    if (block.empty()) return true;
    if (block[0] == ' ' || block[0] == '\t') return false;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos || end == pos) return false;
        std::string_view line = block.substr(pos, end - pos);
        for (unsigned char c : line)
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        // A field's first line names it.
        if (line[0] != ' ' && line[0] != '\t' && line.find(':') == std::string_view::npos)
            return false;
        pos = end + 2;
    }
    return true;
}

bool ParseForwardHeader(std::string_view bytes, ForwardHeader& header, std::string& problem,
                        bool* truncated) {
    header = ForwardHeader{};
    if (truncated != nullptr) *truncated = false;
    // Only the first kForwardHeaderLimit bytes count, so a whole file may be passed in.
    if (bytes.size() > kForwardHeaderLimit) bytes = bytes.substr(0, kForwardHeaderLimit);
    bool withBlocks = bytes.size() >= kBlockMagic.size() && bytes.substr(0, 9) == kBlockMagic;
    if (bytes.size() < kForwardFixedHeader ||
        (!withBlocks && bytes.substr(0, kMagic.size()) != kMagic)) {
        problem = "not a forward file (no \"V000\" header)";
        return false;
    }
    // Byte 9 follows the nine magic bytes: 0 for the null sender "<>", 1 for any other, as
    // ForwardHeaderBytes writes it.
    unsigned char flag = static_cast<unsigned char>(bytes[9]);
    if (flag > 1) {
        problem = "sender flag is neither 0 nor 1";
        return false;
    }
    // "(" may sit at most 256 characters after the fixed bytes, so offset 266 is still accepted.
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
        // Only a read shorter than the limit can be truncated: any list within bounds fits the
        // limit.
        if (truncated != nullptr) *truncated = bytes.size() < kForwardHeaderLimit;
        problem = "recipient list not ended by \")\"";
        return false;
    }
    std::string_view list = bytes.substr(open + 1, close - open - 1);
    if (list.empty()) {
        problem = "no recipient";
        return false;
    }
    std::vector<std::string> recipients;
    // Splits at each comma; the last piece has none after it, so substr(0, npos) takes the rest.
    // The count check fails on the 10001st address.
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
    size_t at = close + 1;
    if (withBlocks) {
        if (recipients.size() > kForwardBlockRecipientCount) {
            problem = "more than " + std::to_string(kForwardBlockRecipientCount) +
                      " recipients with blocks";
            return false;
        }
        bool cut = false;
        if (!ParseBlocks(bytes, at, recipients.size(), header.blocks, problem, cut)) {
            if (truncated != nullptr) *truncated = cut && bytes.size() < kForwardHeaderLimit;
            header.blocks.clear();
            return false;
        }
    }
    header.sender = std::string(sender);
    header.recipients = std::move(recipients);
    header.messageOffset = at;
    return true;
}

// An empty sender or "<>" is written as "<>" with flag 0. Blocks past the recipients are dropped
// and missing ones written as "0:": two recipients with the single block "X: y\r\n" end in ")6:X:
// y\r\n0:".
std::string ForwardHeaderBytes(std::string_view sender, const std::vector<std::string>& recipients,
                               const std::vector<std::string>& blocks) {
    std::string out(blocks.empty() ? kMagic : kBlockMagic);
    std::string_view envelope = sender.empty() ? std::string_view("<>") : sender;
    out.push_back(IsNullSender(envelope) ? '\0' : '\1');
    out.append(envelope);
    out.push_back('(');
    for (size_t i = 0; i < recipients.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(recipients[i]);
    }
    out.push_back(')');
    for (size_t i = 0; i < blocks.size() && i < recipients.size(); ++i)
        out += std::to_string(blocks[i].size()) + ":" + blocks[i];
    for (size_t i = blocks.size(); !blocks.empty() && i < recipients.size(); ++i) out += "0:";
    return out;
}

}  // namespace vorna
