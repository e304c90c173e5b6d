// Mail through GMime; see message_reader.h. GMime decodes the header fields (RFC 2047) and
// the transfer encodings; the charsets go through GLib's iconv, byte by byte past what
// does not convert.
#include "webarchive/message_reader.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "webarchive/gobject_ref.h"

namespace vorna {

namespace {

// Every part, and every nested message, has a Content-Type: more of them than parts
// allowed could be a nesting GMime's parser would recurse into until the stack ends. Such
// a message is read as its header and one text body.
constexpr size_t kMaxContentTypes = kMaxParts;
// Kept in lower case because CountNoCase lowers only the text side of each comparison.
constexpr std::string_view kContentType = "content-type";

// g_mime_init runs once per process even with concurrent callers. Both parsing and charset-name
// lookup call this first.
void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GMime parser options object and frees it on destruction. Copying is deleted so it is
// never freed twice.
struct ParserOptions {
    ParserOptions() : options(g_mime_parser_options_new()) {
        // Raw 8-bit header fields: UTF-8 when they are, else what Windows wrote.
        const char* fallback[] = {"utf-8", "windows-1252", nullptr};
        // These are used only for header bytes that declare no charset. They are tried in order:
        // UTF-8 first, then windows-1252.
        g_mime_parser_options_set_fallback_charsets(options, fallback);
    }
    ~ParserOptions() { g_mime_parser_options_free(options); }
    ParserOptions(const ParserOptions&) = delete;
    ParserOptions& operator=(const ParserOptions&) = delete;
    GMimeParserOptions* options;
};

// Owns a string that GLib allocated and frees it with g_free. String() passes the text through
// ValidUtf8 and gives "" for null.
struct CharBuffer {
    explicit CharBuffer(char* text) : text(text) {}
    ~CharBuffer() { g_free(text); }
    CharBuffer(const CharBuffer&) = delete;
    CharBuffer& operator=(const CharBuffer&) = delete;
    std::string String() const { return text != nullptr ? ValidUtf8(text) : std::string(); }
    char* text;
};

// Counts matches case-insensitively, and word must already be lower case. The search restarts one
// past each match, so overlapping matches count too. For example, "Content-Type:...content-type"
// counts 2.
size_t CountNoCase(std::string_view text, std::string_view word) {
    size_t count = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    };
    for (auto at = text.begin();; ++at) {
        at = std::search(at, text.end(), word.begin(), word.end(), same);
        if (at == text.end()) return count;
        ++count;
    }
}

// Returns an empty GRef when GMime builds no message; DecodeMessage refuses the message on that.
GRef<GMimeMessage> Parse(std::string_view raw, const ParserOptions& options) {
    InitGMime();
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return GRef<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options.options));
}

// Input longer than kMaxMessageBytes is truncated, not refused, before any parsing.
std::string Cut(std::string_view raw) {
    return std::string(raw.substr(0, std::min(raw.size(), kMaxMessageBytes)));
}

// A message with too many parts to walk: the header as GMime reads it, the rest as text.
std::string HeaderOnly(std::string_view raw, std::string& body) {
    // The header ends at the first blank line in either LF or CRLF form, whichever comes first.
    // For example, "A: b\n\nbody" gives split 6. With no blank line, split is the whole text and
    // the body is empty.
    size_t end = raw.find("\n\n");
    size_t crlf = raw.find("\r\n\r\n");
    size_t split = std::min(end == std::string_view::npos ? raw.size() : end + 2,
                            crlf == std::string_view::npos ? raw.size() : crlf + 4);
    // The body is only made valid UTF-8: it has no transfer decoding and no charset conversion.
    body = ValidUtf8(raw.substr(split));
    // With an empty body GMime has no parts to descend into.
    std::string header(raw.substr(0, split));
    return header + "\n";
}

// Returns "type/subtype" in lower case, or application/octet-stream when GMime has no content
// type.
std::string MimeType(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return "application/octet-stream";
    CharBuffer text(g_mime_content_type_get_mime_type(type));
    std::string result = text.String();
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Writing through the data wrapper yields the content with its transfer encoding removed; the
// charset is left as it is. Missing content or a failed write gives "".
std::string DecodedContent(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    GRef<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    if (bytes == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// True only for an explicit attachment disposition; inline parts and parts with no disposition are
// false.
bool IsAttachment(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// Walks the parts in order: text parts to text (a multipart/alternative gives its plain
// part, else its HTML part), every other leaf to the attachments. wanted: the index of the
// one attachment to decode (the rest are only counted).
struct PartWalk {
    // A null message is the attachment-only mode used by DecodeAttachment. In that mode text parts
    // are ignored.
    DecodedMessage* message = nullptr;  // null when only an attachment is wanted
    std::optional<uint32_t> wanted;
    std::optional<Attachment> found;
    // Counts every object visited, multiparts included, against kMaxParts.
    uint32_t parts = 0;
    // Leaf numbers every leaf in walk order before deciding whether to decode it. So the index
    // DecodeMessage lists for a leaf is the one DecodeAttachment looks for.
    uint32_t attachments = 0;

    void Text(GMimePart* part, bool html) {
        if (message == nullptr) return;
        // With no charset parameter, "" is passed. ConvertToUtf8 then keeps valid UTF-8 and reads
        // anything else as windows-1252.
        const char* charset =
            g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
        std::string text = ConvertToUtf8(DecodedContent(part), charset != nullptr ? charset : "");
        // HTML is turned into text only after the charset conversion, so HtmlToText always
        // receives UTF-8.
        message->textParts.push_back(html ? HtmlToText(text) : std::move(text));
    }

    void Leaf(GMimeObject* object) {
        uint32_t index = attachments++;
        std::string type = MimeType(object);
        std::string name;
        // Only a plain part has a filename here. An embedded message gets one further down when it
        // has none.
        if (GMIME_IS_PART(object)) {
            const char* file = g_mime_part_get_filename(GMIME_PART(object));
            if (file != nullptr) name = ValidUtf8(file);
        }
        // In summary mode every leaf is decoded, so its size can be reported. In attachment mode
        // only the wanted index is decoded.
        bool decode = message != nullptr || (wanted && *wanted == index);
        if (!decode) return;
        std::string bytes;
        if (GMIME_IS_PART(object)) {
            bytes = DecodedContent(GMIME_PART(object));
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            // An embedded message is written back out whole, so its attachment is the complete
            // inner message, not one of its parts.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner != nullptr) {
                GRef<GMimeStream> out(g_mime_stream_mem_new());
                (void)g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get());
                GByteArray* raw = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
                if (raw != nullptr)
                    bytes.assign(reinterpret_cast<const char*>(raw->data), raw->len);
            }
            if (name.empty()) name = "message.eml";
        }
        if (message != nullptr) {
            message->attachments.push_back(PartSummary{index, type, name, bytes.size()});
        } else {
            // Only the leaf whose index equals wanted gets here, so found is set at most once.
            found = Attachment{type, name, std::move(bytes)};
        }
    }

    void Walk(GMimeObject* object, uint32_t depth) {
        // depth and parts bound the recursion. parts counts before the check, so the object that
        // reaches kMaxParts + 1 is not visited, and neither is anything after it.
        if (object == nullptr || depth > kMaxPartDepth || ++parts > kMaxParts) return;
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            int count = g_mime_multipart_get_count(multipart);
            GMimeContentType* type = g_mime_object_get_content_type(object);
            if (type != nullptr && g_mime_content_type_is_type(type, "multipart", "alternative")) {
                GMimeObject* chosen = nullptr;
                // "plain" is searched over all children before "html", so a plain part wins even
                // when the HTML part comes first. Only the chosen child is walked; the other
                // alternatives add no text and no attachment.
                for (const char* subtype : {"plain", "html"}) {
                    for (int i = 0; i < count && chosen == nullptr; ++i) {
                        GMimeObject* child = g_mime_multipart_get_part(multipart, i);
                        GMimeContentType* childType = g_mime_object_get_content_type(child);
                        if (GMIME_IS_PART(child) && childType != nullptr &&
                            g_mime_content_type_is_type(childType, "text", subtype))
                            chosen = child;
                    }
                }
                // Without a text alternative, the last (the richest) is read as any part.
                if (chosen == nullptr && count > 0)
                    chosen = g_mime_multipart_get_part(multipart, count - 1);
                // The chosen child may itself be a multipart, for example when the last
                // alternative is the fallback; it is walked like any other object.
                Walk(chosen, depth + 1);
                return;
            }
            for (int i = 0; i < count; ++i)
                Walk(g_mime_multipart_get_part(multipart, i), depth + 1);
            return;
        }
        GMimeContentType* type = g_mime_object_get_content_type(object);
        // A text part with an attachment disposition goes to Leaf, so an attached text file is
        // listed as an attachment, not read as body text.
        if (GMIME_IS_PART(object) && type != nullptr && !IsAttachment(object)) {
            if (g_mime_content_type_is_type(type, "text", "plain"))
                return Text(GMIME_PART(object), false);
            if (g_mime_content_type_is_type(type, "text", "html"))
                return Text(GMIME_PART(object), true);
        }
        Leaf(object);
    }
};

// FALSE asks GMime for the display form rather than RFC 2047 encoded text. An empty or missing
// list gives "", so add in ReadHeaders leaves that field out.
std::string AddressListText(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return {};
    return CharBuffer(internet_address_list_to_string(list, nullptr, FALSE)).String();
}

// The first message ID of a field, without its brackets.
std::string FirstMessageId(const char* field) {
    if (field == nullptr) return {};
    // The buffer GMime returns is freed by CharBuffer. A field with no readable ID gives "".
    CharBuffer id(g_mime_utils_decode_message_id(field));
    return id.String();
}

// Only the last 64 IDs are kept, in their original order. For example, 100 IDs give positions 36
// to 99. A field GMime cannot parse gives an empty list.
std::vector<std::string> ReferenceList(const char* field, const ParserOptions& options) {
    std::vector<std::string> ids;
    if (field == nullptr) return ids;
    GMimeReferences* references = g_mime_references_parse(options.options, field);
    if (references == nullptr) return ids;
    int count = g_mime_references_length(references);
    // A field of thousands of IDs threads no better than its last few.
    for (int i = std::max(0, count - 64); i < count; ++i)
        ids.push_back(ValidUtf8(g_mime_references_get_message_id(references, i)));
    g_mime_references_free(references);
    return ids;
}

void ReadHeaders(GMimeMessage* mail, const ParserOptions& options, DecodedMessage& message) {
    GMimeObject* object = GMIME_OBJECT(mail);
    const char* id = g_mime_message_get_message_id(mail);
    message.messageId = id != nullptr ? ValidUtf8(id) : std::string();
    message.inReplyTo = FirstMessageId(g_mime_object_get_header(object, "In-Reply-To"));
    message.references = ReferenceList(g_mime_object_get_header(object, "References"), options);
    const char* subject = g_mime_message_get_subject(mail);
    message.subject = subject != nullptr ? ValidUtf8(subject) : std::string();
    // Name and address come from the first From address only. A group address sets the name but no
    // address.
    InternetAddressList* from = g_mime_message_get_from(mail);
    if (from != nullptr && internet_address_list_length(from) > 0) {
        InternetAddress* first = internet_address_list_get_address(from, 0);
        const char* name = internet_address_get_name(first);
        if (name != nullptr) message.fromName = ValidUtf8(name);
        if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
            const char* address =
                internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
            if (address != nullptr) message.fromAddress = ValidUtf8(address);
        }
    }
    // hasDate tells a missing Date apart from one that is exactly 0. Take falls back to the From_
    // line only when hasDate is false.
    GDateTime* date = g_mime_message_get_date(mail);
    if (date != nullptr) {
        message.date = g_date_time_to_unix(date);
        message.hasDate = true;
    }
    // The fields appear in this fixed order, and each appears only when its value is not empty.
    // Date is kept as the header's own text, next to the parsed value.
    auto add = [&](const char* name, std::string value) {
        if (!value.empty()) message.headers.emplace_back(name, std::move(value));
    };
    add("From", AddressListText(from));
    add("To", AddressListText(g_mime_message_get_addresses(mail, GMIME_ADDRESS_TYPE_TO)));
    add("Cc", AddressListText(g_mime_message_get_addresses(mail, GMIME_ADDRESS_TYPE_CC)));
    const char* dateText = g_mime_object_get_header(object, "Date");
    add("Date", dateText != nullptr ? ValidUtf8(dateText) : std::string());
    add("Subject", message.subject);
    add("Reply-To", AddressListText(g_mime_message_get_reply_to(mail)));
}

}  // namespace

// Valid, NUL-free text is returned unchanged. Otherwise the valid runs are copied and each bad
// byte becomes one U+FFFD. For example, "a\xFFb" becomes "a", U+FFFD, "b".
std::string ValidUtf8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
        text.find('\0') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        const char* valid_end = nullptr;
        g_utf8_validate(at, end - at, &valid_end);
        out.append(at, valid_end);
        at = valid_end;
        if (at < end) {
            // NUL counts as invalid for g_utf8_validate; kept out of the pages too.
            out += "\xEF\xBF\xBD";
            ++at;
        }
    }
    return out;
}

// Charset names are compared in lower case. UTF-8 labels are only validated. An empty or us-ascii
// label keeps valid UTF-8, since ASCII is a subset of it, and otherwise falls to windows-1252.
std::string ConvertToUtf8(std::string_view bytes, std::string_view charset) {
    std::string name(charset);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "utf-8" || name == "utf8") return ValidUtf8(bytes);
    if (name.empty() || name == "us-ascii") {
        if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
            return ValidUtf8(bytes);
        name = "windows-1252";
    }
    // Mail labelled Latin-1 is often written by Windows: windows-1252 is its superset.
    if (name == "iso-8859-1" || name == "latin1") name = "windows-1252";
    InitGMime();
    GIConv converter = g_iconv_open("UTF-8", g_mime_charset_iconv_name(name.c_str()));
    // An unknown charset is read as windows-1252. If even that cannot be opened, the bytes are
    // only validated.
    if (converter == reinterpret_cast<GIConv>(-1)) {
        converter = g_iconv_open("UTF-8", "WINDOWS-1252");
        if (converter == reinterpret_cast<GIConv>(-1)) return ValidUtf8(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    char* in = const_cast<char*>(bytes.data());
    gsize inLeft = bytes.size();
    char buffer[4096];
    // Output goes through a 4096-byte buffer. When the buffer fills, g_iconv returns -1 after
    // writing, and the loop simply goes on with the rest.
    while (inLeft > 0) {
        char* outAt = buffer;
        gsize outLeft = sizeof buffer;
        gsize before = inLeft;
        gsize result = g_iconv(converter, &in, &inLeft, &outAt, &outLeft);
        out.append(buffer, static_cast<size_t>(outAt - buffer));
        // A successful call that consumed nothing would loop forever, so it ends the loop.
        if (result != static_cast<gsize>(-1) && inLeft == before) break;
        // When an invalid sequence follows converted text, that call still writes output. The next
        // call then writes nothing and lands here, so exactly one byte is skipped per failure.
        if (result == static_cast<gsize>(-1) && outLeft == sizeof buffer && inLeft > 0) {
            // Not converted (an invalid or cut sequence): one byte becomes U+FFFD.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
            // The conversion state is reset, so the skipped byte leaves no half-read sequence
            // behind.
            g_iconv(converter, nullptr, nullptr, nullptr, nullptr);
        }
    }
    g_iconv_close(converter);
    // This also replaces any NUL bytes the conversion produced.
    return ValidUtf8(out);
}

bool DecodeMessage(std::string_view raw, DecodedMessage& message, std::string& problem) {
    // The message is reset first, so nothing from an earlier call survives. problem is set only
    // when false is returned.
    message = DecodedMessage{};
    std::string text = Cut(raw);
    std::string body;
    // Occurrences are counted over the whole truncated text, bodies included. A body that mentions
    // "content-type" often also switches to header-only reading.
    bool flat = CountNoCase(text, kContentType) > kMaxContentTypes;
    if (flat) text = HeaderOnly(text, body);
    ParserOptions options;
    GRef<GMimeMessage> mail = Parse(text, options);
    if (!mail) {
        problem = "not readable as a mail message";
        return false;
    }
    // The headers are read in both modes; in the header-only mode only the text body differs.
    ReadHeaders(mail.get(), options, message);
    if (flat) {
        message.textParts.push_back(std::move(body));
        return true;
    }
    PartWalk walk;
    walk.message = &message;
    walk.Walk(g_mime_message_get_mime_part(mail.get()), 0);
    return true;
}

// Truncation and the count test match DecodeMessage, so the indexes agree. A header-only message
// lists no attachments and gives nothing here. An index past the last leaf also gives nothing.
std::optional<Attachment> DecodeAttachment(std::string_view raw, uint32_t index) {
    std::string text = Cut(raw);
    if (CountNoCase(text, kContentType) > kMaxContentTypes) return std::nullopt;
    ParserOptions options;
    GRef<GMimeMessage> mail = Parse(text, options);
    if (!mail) return std::nullopt;
    PartWalk walk;
    walk.wanted = index;
    walk.Walk(g_mime_message_get_mime_part(mail.get()), 0);
    return std::move(walk.found);
}

}  // namespace vorna
