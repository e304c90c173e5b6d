// The address reader; see address_parser.h. The field is first cut into tokens (words,
// quoted strings, domain literals, specials; comments and folding taken as blanks), then
// read as a list of mailboxes and groups. Nothing recurses, so no input can run it deep.
#include "text/address_parser.h"

#include <algorithm>
#include <cstddef>

#include "text/encoded_words.h"

namespace vorna {

namespace {

// kWord covers encoded words too; Token::encoded marks them instead of a kind of their own.
enum class Kind { kWord, kQuoted, kLiteral, kSpecial };

struct Token {
    Kind kind = Kind::kWord;
    std::string text;  // the word, the quoted string's content, "[literal]", or the special
    // True when blanks, folding or a comment came before the token; only Phrase reads it, to place
    // single blanks in a display name.
    bool blankBefore = false;
    bool encoded = false;  // a word in the form of an RFC 2047 encoded word
};

// The dot is a special, so "john.doe" becomes three tokens that BareAddress joins again; ( ) " [ ]
// are handled apart by the lexer.
constexpr std::string_view kSpecials = "<>@,;:.";

// CR and LF count as blanks, so a folded field reads as if it were one line.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Only bytes below 0x20 other than the four blanks, and DEL; bytes from 0x80 up are ordinary word
// characters.
bool IsControl(char c) {
    return (static_cast<unsigned char>(c) < 0x20 && !IsBlank(c)) || c == 0x7F;
}

bool EndsWord(char c) {
    return IsBlank(c) || IsControl(c) || kSpecials.find(c) != std::string_view::npos || c == '(' ||
           c == ')' || c == '"' || c == '[' || c == ']';
}

// RFC 2047 allows 75 characters; longer words are read too, up to this bound, which keeps
// a field full of false starts from being searched again and again.
constexpr size_t kEncodedWordLimit = 512;

// The length of an encoded word starting at pos ("=?cs?X?text?="), 0 when there is none.
size_t EncodedWordLength(std::string_view whole, size_t pos) {
    if (whole.substr(pos, 2) != "=?") return 0;
    // Example "=?cs?Q?abc?=" at pos 0: the charset ends at the '?' at 4, the '?' at 6 closes the
    // one-letter encoding, "?=" is found at 10, so the length is 12.
    std::string_view text = whole.substr(0, std::min(whole.size(), pos + kEncodedWordLimit));
    size_t charsetEnd = text.find('?', pos + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= text.size() ||
        text[charsetEnd + 2] != '?')
        return 0;
    size_t close = text.find("?=", charsetEnd + 3);
    if (close == std::string_view::npos) return 0;
    for (size_t i = pos + 2; i < close; ++i)
        if (IsBlank(text[i]) || IsControl(text[i])) return 0;
    size_t end = close + 2;
    // "=?cs?Q?abc?=x" is therefore no encoded word, and the lexer reads it as an ordinary word.
    if (end < whole.size() && !EndsWord(whole[end])) return 0;  // part of a longer word
    return end - pos;
}

// Cuts the field into tokens in one pass; Run, Delimited and SkipComment all advance the shared
// pos_, and the first failure ends the run with its reason.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    bool Run(std::vector<Token>& tokens, std::string& failure) {
        // Carries whether blanks or a comment came since the last token into the next token's
        // blankBefore.
        bool blank = false;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (IsBlank(c)) {
                blank = true;
                ++pos_;
                continue;
            }
            if (IsControl(c)) return Fail(failure, "control character");
            if (c == '(') {
                // A comment stands for a blank and yields no token.
                if (!SkipComment()) return Fail(failure, "unbalanced parenthesis");
                blank = true;
                continue;
            }
            // A ')' or ']' reaches here only when no opener consumed it.
            if (c == ')') return Fail(failure, "unbalanced parenthesis");
            if (c == ']') return Fail(failure, "unbalanced square bracket");
            Token token;
            token.blankBefore = blank;
            blank = false;
            if (c == '"') {
                token.kind = Kind::kQuoted;
                // When Delimited stops on a control byte, pos_ is still inside the text, which
                // tells that case from a field ending inside the quotes.
                if (!Delimited('"', token.text))
                    return Fail(failure,
                                pos_ < text_.size() ? "control character" : "unbalanced quote");
            } else if (c == '[') {
                token.kind = Kind::kLiteral;
                if (!Delimited(']', token.text))
                    return Fail(failure, pos_ < text_.size() ? "control character"
                                                             : "unbalanced square bracket");
                // The literal keeps its brackets but loses quoted-pair backslashes and folding
                // line breaks.
                token.text = "[" + token.text + "]";
            } else if (kSpecials.find(c) != std::string_view::npos) {
                token.kind = Kind::kSpecial;
                token.text = std::string(1, c);
                ++pos_;
            } else if (size_t length = EncodedWordLength(text_, pos_); length > 0) {
                token.text = std::string(text_.substr(pos_, length));
                token.encoded = true;
                pos_ += length;
            } else {
                // c ends no word here, so at least one byte is taken and the loop always advances.
                size_t start = pos_;
                while (pos_ < text_.size() && !EndsWord(text_[pos_])) ++pos_;
                token.text = std::string(text_.substr(start, pos_ - start));
            }
            tokens.push_back(std::move(token));
        }
        return true;
    }

  private:
    static bool Fail(std::string& failure, const char* reason) {
        failure = reason;
        return false;
    }

    // From the opening quote or bracket to the closing one, quoted-pairs taken; false when
    // the field ends first or a control byte stands inside (then pos_ stays on it).
    bool Delimited(char close, std::string& content) {
        // The close test runs before the backslash is handled, so an escaped quote or bracket
        // becomes content; an escaped CR or LF is dropped and an escaped control byte still fails.
        for (++pos_; pos_ < text_.size(); ++pos_) {
            char c = text_[pos_];
            if (c == close) {
                ++pos_;
                return true;
            }
            if (c == '\\' && pos_ + 1 < text_.size()) c = text_[++pos_];
            if (c == '\r' || c == '\n') continue;  // folding inside the quotes
            if (IsControl(c)) return false;
            content += c;
        }
        return false;
    }

    // Called on the '(' itself, so depth is at least 1 when a ')' is met; "(a (b) c)" ends only at
    // its last ')'. A backslash skips the next byte.
    bool SkipComment() {
        size_t depth = 0;
        for (; pos_ < text_.size(); ++pos_) {
            char c = text_[pos_];
            if (c == '\\') {
                ++pos_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                ++pos_;
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

bool IsSpecial(const Token& token, char c) {
    // Special tokens are always one character, so text[0] is their whole text.
    return token.kind == Kind::kSpecial && token.text[0] == c;
}

// Decides whether a joined local part can stand without quotes: "john.doe" passes, "john doe" and
// "a..b" do not; text[i + 1] is in range because the last byte is never a dot here.
bool IsDotAtomText(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.' ? text[i + 1] == '.' : EndsWord(c) || c == '\\') return false;
    }
    return true;
}

// The content of a quoted string when it is nothing but encoded words, decoded; the
// content as it is otherwise.
std::string QuotedDisplay(const std::string& content) {
    // Encoded words separated by blanks are joined without the blanks; any other text, or a word
    // that fails to decode, gives the raw content back.
    std::string decoded;
    size_t pos = 0;
    bool any = false;
    while (pos < content.size()) {
        if (IsBlank(content[pos])) {
            ++pos;
            continue;
        }
        size_t length = EncodedWordLength(content, pos);
        if (length == 0) return content;
        std::optional<std::string> word = DecodeEncodedWord(content.substr(pos, length));
        if (!word) return content;
        decoded += *word;
        any = true;
        pos += length;
    }
    return any ? decoded : content;
}

// Reads the tokens once through pos_, appending mailboxes to result_; Run stops as soon as result_
// holds a failure.
class Reader {
  public:
    Reader(const std::vector<Token>& tokens, AddressList& result)
        : tokens_(tokens), result_(result) {}

    void Run() {
        while (pos_ < tokens_.size() && result_.Readable()) {
            if (IsSpecial(tokens_[pos_], ',')) {
                ++pos_;  // an empty member of the list
                continue;
            }
            if (!Address()) return;
            // After an address only a comma or the end may follow; a ';' here is a group end with
            // no group open.
            if (pos_ < tokens_.size() && !IsSpecial(tokens_[pos_], ',')) {
                Fail(IsSpecial(tokens_[pos_], ';') ? "semicolon outside a group"
                                                   : "text after the address");
                return;
            }
        }
    }

  private:
    // Keeps the first reason only; returning false lets callers write return Fail(...).
    bool Fail(const char* reason) {
        if (result_.failure.empty()) result_.failure = reason;
        return false;
    }

    bool At(size_t index, char c) const {
        return index < tokens_.size() && IsSpecial(tokens_[index], c);
    }

    // The first token from pos on that ends a mailbox's leading part.
    size_t Stop(size_t from) const {
        // "@" and "." do not stop, so "Ann <a@x>" stops at "<", "a@x, b@y" at ",", and "team:
        // a@x;" at ":", which marks a group.
        size_t k = from;
        while (k < tokens_.size() &&
               !(tokens_[k].kind == Kind::kSpecial &&
                 std::string_view("<>,;:").find(tokens_[k].text[0]) != std::string_view::npos))
            ++k;
        return k;
    }

    bool Address() {
        size_t stop = Stop(pos_);
        if (!At(stop, ':')) return MailboxAt(stop, false);
        // A group: its name, then its members up to ";" (taken at the end of the field too).
        pos_ = stop + 1;
        while (pos_ < tokens_.size()) {
            if (At(pos_, ';')) {
                ++pos_;
                return true;
            }
            if (At(pos_, ',')) {
                ++pos_;
                continue;
            }
            if (!MailboxAt(Stop(pos_), true)) return false;
            if (pos_ < tokens_.size() && !At(pos_, ',') && !At(pos_, ';'))
                return Fail("text after the address");
        }
        return true;
    }

    bool MailboxAt(size_t stop, bool inGroup) {
        if (At(stop, ':')) return Fail(inGroup ? "group inside a group" : "stray colon");
        if (At(stop, '>')) return Fail("no opening angle bracket");
        NamedAddress mailbox;
        if (At(stop, '<')) {
            // Everything before "<" is the display name: tokens J . Doe give "J. Doe", since the
            // dot has no blank before it.
            mailbox.displayName = Phrase(pos_, stop);
            size_t close = stop + 1;
            while (close < tokens_.size() && !At(close, '>') && !At(close, '<')) ++close;
            if (close >= tokens_.size() || !At(close, '>')) return Fail("no closing angle bracket");
            size_t start = stop + 1;
            if (At(start, '@')) {
                // An obsolete source route ("<@relay:user@example.org>"): passed over.
                while (start < close && !At(start, ':')) ++start;
                if (start == close) return Fail("unreadable route");
                ++start;
            }
            if (!BareAddress(start, close, mailbox.address)) return false;
            pos_ = close + 1;
        } else {
            // Without angle brackets the whole leading part must be an addr-spec, so "John Doe
            // j@x" fails in BareAddress; pos_ then stays on the delimiter for the caller to check.
            if (!BareAddress(pos_, stop, mailbox.address)) return false;
            pos_ = stop;
        }
        result_.mailboxes.push_back(std::move(mailbox));
        return true;
    }

    // Reads tokens [from, to) as local part, one "@" special and domain; an "@" inside a quoted
    // string is no special, so "\"a@b\"@x" has one at sign.
    bool BareAddress(size_t from, size_t to, std::string& address) {
        if (from == to) return Fail("empty address");
        size_t at = to;
        for (size_t i = from; i < to; ++i) {
            if (!At(i, '@')) continue;
            if (at != to) return Fail("more than one at sign");
            at = i;
        }
        if (at == to) return Fail("no domain");
        if (at == from) return Fail("no local part");
        if (at + 1 == to) return Fail("no domain");
        std::string local;
        for (size_t i = from; i < at; ++i) {
            const Token& token = tokens_[i];
            bool word = token.kind == Kind::kWord || token.kind == Kind::kQuoted;
            // Words only with dots between them: "John Doe j@x" is no address.
            if (!(word || IsSpecial(token, '.')) || (word && i > from && !At(i - 1, '.')))
                return Fail("unreadable local part");
            local += token.text;
        }
        bool quoted = false;
        // Example: "\"john doe\"@x" keeps its quotes, while "\"john\"@x" becomes "john@x" because
        // its content is dot-atom text.
        for (size_t i = from; i < at; ++i) quoted = quoted || tokens_[i].kind == Kind::kQuoted;
        if (quoted && !IsDotAtomText(local)) {
            // Kept in quotes, so the address means what it meant.
            std::string requoted = "\"";
            for (char c : local) {
                // Delimited removed the escaping backslashes, so quotes and backslashes are
                // escaped again.
                if (c == '"' || c == '\\') requoted += '\\';
                requoted += c;
            }
            local = requoted + "\"";
        }
        std::string domain;
        for (size_t i = at + 1; i < to; ++i) {
            const Token& token = tokens_[i];
            bool literal = token.kind == Kind::kLiteral;
            if (literal && to - at != 2) return Fail("unreadable domain");
            // Quoted strings and specials other than the dot, such as a "," inside angle brackets,
            // make the domain unreadable.
            if (token.kind != Kind::kWord && !literal && !IsSpecial(token, '.'))
                return Fail("unreadable domain");
            if (token.kind == Kind::kWord && i > at + 1 && !At(i - 1, '.'))
                return Fail("unreadable domain");
            domain += token.text;
        }
        // domain is non-empty here, since "@" is not the last token and every token has text;
        // "a@.x", "a@x." and "a@x..y" are refused.
        if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos)
            return Fail("unreadable domain");
        address = local + "@" + domain;
        return true;
    }

    // A display name: the words as written with one blank where blanks were, encoded words
    // decoded, and the blank between two encoded words left out.
    std::string Phrase(size_t from, size_t to) const {
        std::string name;
        bool lastDecoded = false;
        for (size_t i = from; i < to; ++i) {
            const Token& token = tokens_[i];
            std::string text = token.text;
            bool decoded = false;
            if (token.encoded) {
                if (std::optional<std::string> word = DecodeEncodedWord(token.text)) {
                    text = std::move(*word);
                    decoded = true;
                }
            } else if (token.kind == Kind::kQuoted) {
                text = QuotedDisplay(token.text);
            }
            if (!name.empty() && token.blankBefore && !(decoded && lastDecoded)) name += ' ';
            name += text;
            lastDecoded = decoded;
        }
        // Trailing blanks, which a quoted string can bring, are trimmed; a name of only blanks
        // becomes empty.
        size_t end = name.find_last_not_of(' ');
        name.erase(end == std::string::npos ? 0 : end + 1);
        return name;
    }

    const std::vector<Token>& tokens_;
    AddressList& result_;
    size_t pos_ = 0;
};

// An unreadable list passes through; with several mailboxes they are cleared so none is returned
// beside the failure.
AddressList OneMailbox(AddressList list) {
    if (!list.Readable()) return list;
    if (list.mailboxes.empty()) {
        list.failure = "no address";
    } else if (list.mailboxes.size() > 1) {
        list.failure = "more than one address";
        list.mailboxes.clear();
    }
    return list;
}

}  // namespace

AddressList ParseAddressList(std::string_view value) {
    AddressList result;
    std::vector<Token> tokens;
    // A lexer failure fills result.failure and leaves mailboxes empty.
    if (!Lexer(value).Run(tokens, result.failure)) return result;
    Reader(tokens, result).Run();
    // A failed field never carries the mailboxes read before the failure.
    if (!result.Readable()) result.mailboxes.clear();
    return result;
}

AddressList ParseSingleMailbox(std::string_view value) {
    return OneMailbox(ParseAddressList(value));
}

AddressList ParseReturnPath(std::string_view value) {
    std::vector<Token> tokens;
    std::string failure;
    // "<>" with only blanks or comments around is the null path; ParseSingleMailbox would refuse
    // it as an empty address, so this test comes first.
    if (Lexer(value).Run(tokens, failure) && tokens.size() == 2 && IsSpecial(tokens[0], '<') &&
        IsSpecial(tokens[1], '>')) {
        AddressList null;
        null.mailboxes.emplace_back();
        return null;
    }
    return ParseSingleMailbox(value);
}

AddressList AuthorOf(std::string_view from, const std::string* sender) {
    AddressList authors = ParseAddressList(from);
    // An unreadable From is returned as it is, without consulting Sender.
    if (!authors.Readable() || authors.mailboxes.size() == 1) return authors;
    if (authors.mailboxes.empty()) return OneMailbox(std::move(authors));
    AddressList result;
    if (sender == nullptr) {
        result.failure = "several addresses and no Sender";
        return result;
    }
    // Example: From "a@x, b@y" with Sender "c@z" gives c@z; a Sender with zero or several
    // mailboxes gives its failure behind the prefix.
    result = ParseSingleMailbox(*sender);
    if (!result.Readable()) result.failure = "several addresses and the Sender: " + result.failure;
    return result;
}

std::string AddressDomain(std::string_view address) {
    // The last "@" is used, so "\"a@b\"@x" gives "x"; "a@" gives an empty domain too.
    size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

}  // namespace vorna
