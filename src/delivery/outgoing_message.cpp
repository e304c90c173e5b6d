// The last stage of an outgoing message; see outgoing_message.h.
#include "delivery/outgoing_message.h"

#include <chrono>

#include "crypto/dkim_signer.h"
#include "crypto/random_text.h"
#include "delivery/wire_form.h"
#include "platform/conversions.h"
#include "platform/dates.h"
#include "platform/files.h"
#include "platform/line_reader.h"
#include "text/address_parser.h"
#include "text/header_scanner.h"

namespace vorna {

namespace {

// Bytes read from the message file per read while feeding the signer.
constexpr size_t kSignPiece = 65536;

struct HeaderFacts {
    bool hasDate = false;
    bool hasMessageId = false;
    std::string fromDomain;
};

long long SecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One pass over the header fields. Only the first From: sets fromDomain, from its first mailbox.
// When that From: cannot be parsed, the domain stays empty and key choice falls back to the mail
// domain. It returns false when the file cannot be opened or the reader fails partway.
bool ReadHeaderFacts(std::string_view path, HeaderFacts& facts, std::string& problem) {
    FileHandle file = FileOpenExisting(path, false);
    if (!file) {
        problem = std::string(path) + " cannot be read";
        return false;
    }
    FdSource source(file.Descriptor());
    LineReader reader(source);
    HeaderScanner scanner(reader);
    HeaderField field;
    bool fromSeen = false;
    while (scanner.Next(field)) {
        if (field.Is("Date:")) facts.hasDate = true;
        if (field.Is("Message-ID:")) facts.hasMessageId = true;
        if (field.Is("From:") && !fromSeen) {
            fromSeen = true;
            // Skips the five characters of "From:" before parsing the addresses.
            AddressList from = ParseAddressList(std::string_view(field.Unfolded()).substr(5));
            if (from.Readable() && !from.mailboxes.empty())
                facts.fromDomain = AddressDomain(from.mailboxes.front().address);
        }
    }
    if (reader.Failed()) {
        problem = std::string(path) + " cannot be read: " + reader.ErrorReason();
        return false;
    }
    return true;
}

}  // namespace

std::string NewMessageId(std::string_view domain) {
    std::string right(domain.empty() ? std::string_view("localhost") : domain);
    std::string random = RandomHex(12);
    // Without random bytes the seconds are used twice, giving "<secs.secs@domain>".
    if (random.empty()) random = std::to_string(SecondsNow());
    return "<" + std::to_string(SecondsNow()) + "." + random + "@" + right + ">";
}

std::vector<DkimKeyEntry> SigningKeysFor(const GlobalSettings& settings,
                                         std::string_view fromDomain) {
    std::vector<DkimKeyEntry> keys;
    // With an empty author domain, or no key for it, the keys of settings.mailDomain are used.
    if (!fromDomain.empty()) keys = DkimKeysOf(settings.dkimKeys, fromDomain);
    if (keys.empty()) keys = DkimKeysOf(settings.dkimKeys, settings.mailDomain);
    return keys;
}

namespace {

// The keys of the author's domain that can be read; what could not, in *problems.
std::vector<DkimSigningKey> ReadSigningKeys(const GlobalSettings& settings,
                                            std::string_view fromDomain, std::string& problems) {
    std::vector<DkimSigningKey> keys;
    for (const DkimKeyEntry& entry : SigningKeysFor(settings, fromDomain)) {
        std::string why;
        std::optional<DkimSigningKey> key =
            ReadDkimKey(entry.keyFile, entry.domain, entry.selector, why);
        if (key) {
            keys.push_back(std::move(*key));
        } else {
            if (!problems.empty()) problems += "; ";
            problems += why;
        }
    }
    return keys;
}

// Feeds the signer the leading bytes and then the message file in its wire form (what the
// receiver verifies: the wire less the dot-stuffing). False with problem when the file
// cannot be read; *fed false when the signer refused a piece.
bool FeedSigner(DkimSigner& signer, std::string_view leading, std::string_view messagePath,
                bool& fed, std::string& problem) {
    WireForm wire(false);
    // The leading bytes go through the same WireForm as the file, so a line left open in them
    // continues into the file's first bytes. Once the signer refuses a piece, fed stays false. The
    // file is still read to the end, so a read error is still reported.
    fed = signer.Feed(wire.Of(leading));
    FileHandle file = FileOpenExisting(messagePath, false);
    if (!file) {
        problem = std::string(messagePath) + " cannot be read";
        return false;
    }
    FdSource source(file.Descriptor());
    std::string piece(kSignPiece, '\0');
    for (;;) {
        long n = source.ReadSome(piece.data(), piece.size());
        // A negative count is a read error; zero is the end of the file.
        if (n < 0) {
            problem = std::string(messagePath) + " cannot be read: " + LastSystemErrorText();
            return false;
        }
        if (n == 0) break;
        if (fed) fed = signer.Feed(wire.Of(std::string_view(piece.data(), static_cast<size_t>(n))));
    }
    // The last line is completed only when every piece was accepted.
    if (fed) fed = signer.Feed(wire.End());
    return true;
}

}  // namespace

struct PersonalSigner::State {
    std::unique_ptr<DkimSigner> signer;
};

PersonalSigner::PersonalSigner() : state_(new State) {}
PersonalSigner::~PersonalSigner() = default;

// Nothing is fed ahead of the copy, so the body hash covers the copy alone. Each Sign later adds
// its own fields.
bool PersonalSigner::Prepare(const GlobalSettings& settings, std::string_view copyPath,
                             std::string& problem) {
    HeaderFacts facts;
    if (!ReadHeaderFacts(copyPath, facts, problem)) return false;
    std::string unread;
    std::vector<DkimSigningKey> keys = ReadSigningKeys(settings, facts.fromDomain, unread);
    // When there are no usable keys, the result is true only if nothing failed, meaning no key is
    // configured for the domain. When configured keys exist but none can be read, it returns false
    // with their reasons.
    if (keys.empty()) {
        problem = unread;
        return unread.empty();
    }
    auto signer = std::make_unique<DkimSigner>(keys);
    bool fed = false;
    if (!FeedSigner(*signer, {}, copyPath, fed, problem)) return false;
    if (!fed || !signer->FinishBody()) {
        problem = signer->Problem();
        return false;
    }
    state_->signer = std::move(signer);
    // It succeeds even when some keys could not be read; problem still names them.
    problem = unread;
    return true;
}

bool PersonalSigner::Signs() const {
    return state_->signer != nullptr;
}

// Reuses the prepared signer for each recipient's fields. When nothing was prepared, it returns
// empty with problem untouched.
std::string PersonalSigner::Sign(std::string_view fields, std::string& problem) const {
    if (!state_->signer) return {};
    std::optional<std::string> signatures = state_->signer->SignWith(fields, &problem);
    return signatures ? *signatures : std::string();
}

bool CompleteAndSign(const GlobalSettings& settings, std::string_view messagePath,
                     OutgoingFields& out, std::string& problem, bool sign) {
    HeaderFacts facts;
    if (!ReadHeaderFacts(messagePath, facts, problem)) return false;
    std::string completion;
    // A field is added only when the message lacks it; an existing Date or Message-ID is kept.
    if (!facts.hasDate) completion += "Date: " + CurrentDateRFC822() + "\r\n";
    if (!facts.hasMessageId)
        completion += "Message-ID: " + NewMessageId(settings.mailDomain) + "\r\n";
    out.fields = completion;
    if (!sign) return true;

    std::vector<DkimSigningKey> keys =
        ReadSigningKeys(settings, facts.fromDomain, out.signingProblem);
    // Without a usable key the message goes out unsigned. signingProblem holds any unread keys'
    // reasons.
    if (keys.empty()) return true;

    DkimSigner signer(keys);
    bool fed = false;
    // The completion is fed ahead of the file, so the signature covers the header as it is sent.
    if (!FeedSigner(signer, completion, messagePath, fed, problem)) return false;
    std::optional<std::string> signatures = fed ? signer.Finish() : std::nullopt;
    // A signing failure does not hold the message back: it still returns true, with the reason
    // added to signingProblem.
    if (!signatures) {
        if (!out.signingProblem.empty()) out.signingProblem += "; ";
        out.signingProblem += signer.Problem();
        return true;
    }
    // The signatures go before the completion fields, and both go before the message's own header.
    out.fields = *signatures + completion;
    out.signed_ = true;
    return true;
}

}  // namespace vorna
