// A corpus of varied list mail for the web archive benchmarks: plain, quoted-printable,
// base64, HTML alternatives, attachments and threads, a message every ten minutes from
// 2025-01-01 (100,000 span two years), with a Zipf-like vocabulary so searches for common
// and rare words both occur.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vorna::bench {

constexpr int kCorpusVocabulary = 5000;
constexpr int64_t kCorpusStart = 1735689600;  // 2025-01-01
// Message(n) dates message n at kCorpusStart + n * 600 seconds, so message 6 is one hour after the
// start and message 144 one day after it.
constexpr int64_t kCorpusSpacing = 600;       // a message every ten minutes: 100,000 in two years

class MailCorpus {
  public:
    // The fixed seed of 25 makes the vocabulary and every later draw repeat from run to run, as
    // long as the calls come in the same order. Each word is 2 to 4 syllables, so two vocabulary
    // entries can be equal.
    MailCorpus() : random_(25) {
        const char* syllables[] = {"ka",  "lo",  "mi",  "ne",  "ru",  "ta",  "vo",  "zen", "qui",
                                   "bar", "del", "for", "gar", "hel", "jun", "pax", "sol", "tri"};
        // The bounds 0 to 17 must match the 18 entries of syllables; a syllable added without
        // raising 17 is never picked.
        std::uniform_int_distribution<int> pick(0, 17);
        std::uniform_int_distribution<int> length(2, 4);
        for (int i = 0; i < kCorpusVocabulary; ++i) {
            std::string word;
            for (int n = length(random_); n > 0; --n) word += syllables[pick(random_)];
            words_.push_back(word);
        }
    }

    const std::string& Word() {
        // Zipf-like: a few words are common, most are rare.
        std::uniform_real_distribution<double> u(0, 1);
        // Cubing a uniform draw crowds the indexes toward 0. u = 0.5 gives 0.125 * 5000 = 625, so
        // half of all draws fall on the first 625 words, while u = 0.9 gives 3645.
        size_t index = static_cast<size_t>(std::pow(u(random_), 3) * kCorpusVocabulary);
        // The clamp keeps the index inside words_ even if the product reaches kCorpusVocabulary.
        return words_[std::min(index, words_.size() - 1)];
    }
    std::string Sentence(int words) {
        std::string text;
        // Words are joined by single spaces with no leading space; words = 0 yields just ".".
        for (int i = 0; i < words; ++i) text += (i ? " " : "") + Word();
        return text + ".";
    }
    std::string Paragraphs() {
        std::uniform_int_distribution<int> count(2, 8), length(6, 18);
        std::string text;
        // 2 to 8 sentences of 6 to 18 words, each ending in CRLF, so a body always ends with a
        // line break. The multipart forms below rely on that to put each boundary line on a line
        // of its own.
        for (int i = count(random_); i > 0; --i) text += Sentence(length(random_)) + "\r\n";
        return text;
    }

    // One message; its Message-ID and subject are remembered for replies.
    std::string Message(int n) {
        // kind is drawn twice: once to decide whether this message is a reply, and later to choose
        // the body form.
        std::uniform_int_distribution<int> kind(0, 99);
        std::string id = "m" + std::to_string(n) + "@bench.example.org";
        std::string subject = "About " + Word() + " " + Word();
        std::string threading;
        // Calls must come with n = 0, 1, 2, ... in order, because sent_ holds one entry per call
        // and sent_[n - back] assumes sent_.size() == n. back is 1 to min(n - 1, 200), so for n =
        // 50 the parent is one of messages 1 to 49.
        if (n > 10 && kind(random_) < 35) {
            std::uniform_int_distribution<int> back(1, std::min(n - 1, 200));
            const Sent& parent = sent_[n - back(random_)];
            // rfind("Re: ", 0) == 0 is a starts-with test; one leading "Re: " is dropped before a
            // new one is added, so replies to replies keep a single "Re: ".
            subject = "Re: " + parent.subject.substr(parent.subject.rfind("Re: ", 0) == 0 ? 4 : 0);
            threading = "In-Reply-To: <" + parent.id + ">\r\nReferences: " + parent.references +
                        " <" + parent.id + ">\r\n";
            // The References header written here carries the parent's full chain. The chain stored
            // for later replies restarts from the parent alone once it passes 400 characters,
            // which keeps long threads from growing the header without end.
            sent_.push_back({id, subject,
                             parent.references.size() > 400
                                 ? "<" + parent.id + ">"
                                 : parent.references + " <" + parent.id + ">"});
        } else {
            sent_.push_back({id, subject, ""});
        }
        time_t when = kCorpusStart + static_cast<int64_t>(n) * kCorpusSpacing;
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&when));
        // n % 900 gives 900 distinct senders, so message 901 comes from the same member as message
        // 1.
        std::string head = "From: Member " + std::to_string(n % 900) + " <member" +
                           std::to_string(n % 900) + "@example.org>\r\nTo: bench@example.org\r\n" +
                           "Subject: " + subject + "\r\nDate: " + date + "\r\nMessage-ID: <" + id +
                           ">\r\n" + threading + "MIME-Version: 1.0\r\n";
        std::string body = Paragraphs();
        // The second draw picks the body form. 0 to 54 gives plain text (55%), 55 to 69
        // quoted-printable (15%), 70 to 81 base64 (12%), 82 to 93 an HTML alternative (12%), and
        // 94 to 99 an attachment (6%).
        int k = kind(random_);
        if (k < 55) return head + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + body;
        if (k < 70)
            return head +
                   "Content-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe: " +
                   body;
        if (k < 82)
            return head +
                   "Content-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                   Base64(body);
        if (k < 94)
            return head +
                   "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
                   "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                   body +
                   "--alt\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body><p>" +
                   body + "</p><script>x()</script></body></html>\r\n--alt--\r\n";
        // The attachment is 2048 copies of a byte derived from n. Base64 turns it into 683 groups
        // of 4 characters.
        return head +
               "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
               body +
               "--mix\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
               "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               Base64(std::string(2048, static_cast<char>(n))) + "--mix--\r\n";
    }

  private:
    // What a later reply needs from a message: its id to reply to, its subject to prefix, and its
    // References chain to extend.
    struct Sent {
        std::string id;
        std::string subject;
        std::string references;
    };

    // Each 3 input bytes become 4 characters, and missing bytes at the end become '='. For
    // example, 4 bytes give 8 characters ending in "==". A line break follows every 76 characters,
    // and one more always ends the output, so empty input gives just CRLF.
    static std::string Base64(const std::string& data) {
        static const char* table =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        size_t line = 0;
        for (size_t i = 0; i < data.size(); i += 3) {
            // The cast to uint8_t comes before the shift, so a byte above 127 cannot sign-extend
            // into the high bits.
            uint32_t v = static_cast<uint8_t>(data[i]) << 16;
            if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
            if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
            out += table[(v >> 18) & 63];
            out += table[(v >> 12) & 63];
            out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
            out += i + 2 < data.size() ? table[v & 63] : '=';
            // line counts output characters, 4 per group, so a break falls after every 19 groups
            // (57 input bytes).
            if ((line += 4) >= 76) {
                out += "\r\n";
                line = 0;
            }
        }
        return out + "\r\n";
    }

    // One engine is shared by the constructor, Word, Paragraphs and Message, so the output depends
    // on the exact order of calls.
    std::mt19937 random_;
    std::vector<std::string> words_;
    // sent_ gets one entry per Message call and is indexed by message number.
    std::vector<Sent> sent_;
};

// Writes an mbox of that many messages of the corpus.
inline bool WriteCorpusMbox(MailCorpus& corpus, const std::string& path, int messages) {
    // Binary mode keeps "\n" untranslated: messages use CRLF inside, while the mbox separator line
    // and the trailing line use LF.
    std::ofstream out(path, std::ios::binary);
    // The corpus should not have produced messages before this call, since replies look up sent_
    // by message number starting from 0.
    for (int n = 0; n < messages; ++n)
        out << "From member@example.org Mon Jan  1 00:00:00 2025\n" << corpus.Message(n) << "\n";
    // The result is the stream state after the flush, so a failed open or write returns false.
    return static_cast<bool>(out.flush());
}

}  // namespace vorna::bench
