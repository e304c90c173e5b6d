// Thread order; see threads.h. Reply chains from outside can loop (two messages naming
// each other): a message is placed once, and one left over by a loop hangs under the start.
#include "webarchive/threads.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <unordered_map>

namespace vorna {

namespace {

// Compares byte by byte and lowers only the text's bytes, so the prefix must already be lower
// case, as every word ReplyPrefix passes is.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

// Only spaces and tabs are dropped; line ends stay.
std::string_view TrimFront(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// The length of one reply prefix at the start ("re:", "aw:", "re[3]:", "re :"), else 0.
size_t ReplyPrefix(std::string_view text) {
    // Each word is tried in turn, and the first that forms a whole prefix gives the length.
    for (std::string_view word : {"re", "aw", "sv", "antw", "odp", "vs"}) {
        if (!StartsWithNoCase(text, word)) continue;
        size_t at = word.size();
        // A bracket right after the word may hold only digits, and an empty one passes. Any other
        // byte there ends the search with 0 for every word, so "re[x]:" is no prefix.
        if (at < text.size() && text[at] == '[') {
            size_t close = text.find(']', at);
            // With no closing bracket this word fails and the next word is tried.
            if (close == std::string_view::npos) continue;
            for (size_t i = at + 1; i < close; ++i)
                if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
            at = close + 1;
        }
        while (at < text.size() && text[at] == ' ') ++at;
        // Spaces may sit before the colon, and a three-byte UTF-8 sequence also counts as the
        // colon, adding 3. Example: "re[3] : x" gives at = 5 after the bracket, 6 past the space,
        // and returns 7 past the colon.
        if (at < text.size() && (text[at] == ':' || text.compare(at, 3, "\xEF\xBC\x9A") == 0))
            return at + (text[at] == ':' ? 1 : 3);
    }
    return 0;
}

}  // namespace

// replied is set false first, so it reads true only when a prefix was stripped.
std::string BaseSubject(std::string_view subject, bool* replied) {
    if (replied != nullptr) *replied = false;
    std::string_view text = TrimFront(subject);
    // Prefixes and list tags are peeled in any mix until neither is at the front. Example: "Re:
    // [tech] AW:  Hello  World" loses "Re: ", then "[tech] ", then "AW:  ", and folds to "hello
    // world" with replied true.
    for (bool changed = true; changed;) {
        changed = false;
        if (size_t n = ReplyPrefix(text); n > 0) {
            text = TrimFront(text.substr(n));
            if (replied != nullptr) *replied = true;
            changed = true;
        } else if (!text.empty() && text.front() == '[') {
            // An unclosed bracket, or one that ends the text, changes nothing, so the loop stops
            // there.
            size_t close = text.find(']');
            // A bracket with the whole subject in it is the subject.
            if (close != std::string_view::npos && close + 1 < text.size()) {
                text = TrimFront(text.substr(close + 1));
                changed = true;
            }
        }
    }
    std::string base;
    bool blank = false;
    // Runs of blanks become one space, and only between words. blank is set only after some byte
    // was kept, and the space is written only before a next byte, so leading and trailing blanks
    // vanish.
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = !base.empty();
            continue;
        }
        if (blank) base += ' ';
        blank = false;
        base += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return base;
}

// rows is taken by value so that each summary can be moved into the result.
std::vector<ArchivedSummary> OrderThreads(std::vector<ThreadRow> rows) {
    // Date, then number, orders everything, so messages with one date keep the order they were
    // kept in.
    auto earlier = [&](size_t a, size_t b) {
        const ArchivedSummary& x = rows[a].summary;
        const ArchivedSummary& y = rows[b].summary;
        return x.date != y.date ? x.date < y.date : x.number < y.number;
    };
    // Rows that share a thread key form one thread, whatever their replies say; a reply never
    // joins a row of another key.
    std::map<std::string, std::vector<size_t>> threads;
    for (size_t i = 0; i < rows.size(); ++i) threads[rows[i].threadKey].push_back(i);

    std::vector<std::vector<size_t>> ordered;  // each thread's rows in reply order
    std::vector<uint32_t> depth(rows.size(), 0);
    for (auto& [key, members] : threads) {
        std::sort(members.begin(), members.end(), earlier);
        std::unordered_map<std::string, size_t> byId;
        // Members are in date order, so when two rows share a message ID, emplace keeps the
        // earlier one.
        for (size_t i : members)
            if (!rows[i].summary.messageId.empty()) byId.emplace(rows[i].summary.messageId, i);
        // The parent is the row that In-Reply-To names, else the newest References entry found
        // here. A row naming itself is not its own parent, and an empty ID never matches because
        // byId holds none.
        auto parentOf = [&](size_t i) -> std::optional<size_t> {
            auto look = [&](const std::string& id) -> std::optional<size_t> {
                auto found = byId.find(id);
                if (found == byId.end() || found->second == i) return std::nullopt;
                return found->second;
            };
            if (auto p = look(rows[i].inReplyTo)) return p;
            for (auto r = rows[i].references.rbegin(); r != rows[i].references.rend(); ++r)
                if (auto p = look(*r)) return p;
            return std::nullopt;
        };
        std::unordered_map<size_t, std::vector<size_t>> children;  // in date order
        std::vector<size_t> roots;
        for (size_t i : members) {
            if (auto p = parentOf(i))
                children[*p].push_back(i);
            else
                roots.push_back(i);
        }
        // The first message starts the thread; others without a parent here (joined by
        // subject, or answering a message of another month) hang under it.
        size_t start = roots.empty() ? members.front() : roots.front();
        // When no member is a root (every one answers another here, as in a loop), the earliest
        // member starts the thread. Every other root becomes a child of start.
        for (size_t i : roots)
            if (i != start) children[start].push_back(i);
        // This sort is needed because roots were appended to start's list after its own replies.
        for (auto& [parent, list] : children) std::sort(list.begin(), list.end(), earlier);

        std::vector<size_t> order;
        std::vector<bool> placed(rows.size(), false);
        // The walk keeps its own stack, so a deep chain needs no deep calls. Children are pushed
        // last-first so the earliest is taken next, and placed stops loops and second visits.
        auto place = [&](size_t root, uint32_t rootDepth) {
            std::vector<std::pair<size_t, uint32_t>> stack{{root, rootDepth}};
            while (!stack.empty()) {
                auto [i, d] = stack.back();
                stack.pop_back();
                if (placed[i]) continue;
                placed[i] = true;
                depth[i] = d;
                order.push_back(i);
                auto found = children.find(i);
                if (found == children.end()) continue;
                for (auto c = found->second.rbegin(); c != found->second.rend(); ++c)
                    if (!placed[*c]) stack.emplace_back(*c, d + 1);
            }
        };
        place(start, 0);
        // Rows reachable only through a loop that does not hang under start go at depth 1, with
        // their replies deeper. Example: A answers B and B answers A, both later than start S; the
        // earlier of the two goes at depth 1 and the other at depth 2.
        for (size_t i : members)
            if (!placed[i]) place(i, 1);  // in a loop of replies
        ordered.push_back(std::move(order));
    }
    // Threads follow the date of their start. That is the earliest root, which is not always the
    // thread's earliest member.
    std::sort(ordered.begin(), ordered.end(),
              [&](const auto& a, const auto& b) { return earlier(a.front(), b.front()); });
    std::vector<ArchivedSummary> out;
    out.reserve(rows.size());
    for (const auto& thread : ordered) {
        for (size_t i : thread) {
            // Every row index sits in exactly one thread's order, once, so each summary is moved
            // only once.
            out.push_back(std::move(rows[i].summary));
            out.back().depth = depth[i];
        }
    }
    return out;
}

}  // namespace vorna
