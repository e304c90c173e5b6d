// Saving a text store by editing the file it was read from, so that what an operator wrote
// by hand (comments, blank lines, order, indentation) survives every program's change.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_text_format.h"

namespace vorna {

namespace {

struct Edit {
    size_t begin;
    size_t end;
    std::string text;
};

const ConfigValue* Find(const ConfigTree& tree, const std::string& application,
                        const std::string& key) {
    auto app = tree.find(application);
    if (app == tree.end()) return nullptr;
    auto found = app->second.find(key);
    return found == app->second.end() ? nullptr : &found->second;
}

// The spaces (and tabs) a line begins with.
std::string IndentAt(std::string_view text, size_t begin) {
    size_t end = begin;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    return std::string(text.substr(begin, end - begin));
}

// Rendered lines take the replaced key's indentation in place of the writer's three
// spaces; deeper lines keep their depth below it.
std::string Reindented(std::string_view rendered, const std::string& indent) {
    if (indent == "   ") return std::string(rendered);
    std::string out;
    size_t start = 0;
    while (start < rendered.size()) {
        size_t end = rendered.find('\n', start);
        end = end == std::string_view::npos ? rendered.size() : end + 1;
        std::string_view line = rendered.substr(start, end - start);
        if (line.starts_with("   ")) {
            out += indent;
            line.remove_prefix(3);
        }
        out += line;
        start = end;
    }
    return out;
}

std::string WithLineEnds(std::string text, bool crlf) {
    if (crlf) return text;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Whether read holds what written should give: every value but the omitted ones.
bool ReadsBackAs(const ConfigTree& read, const ConfigTree& written) {
    if (read.size() != written.size()) return false;
    for (const auto& [application, keys] : written) {
        auto readKeys = read.find(application);
        if (readKeys == read.end()) return false;
        size_t shown = 0;
        for (const auto& [name, value] : keys) {
            if (EffectivePresentation(name, value).kind == Presentation::Omitted) continue;
            ++shown;
            auto found = readKeys->second.find(name);
            if (found == readKeys->second.end() || found->second.bytes != value.bytes) return false;
        }
        if (shown != readKeys->second.size()) return false;
    }
    return true;
}

std::string Edited(std::string_view original, const TextLayout& layout, const ConfigTree& before,
                   const ConfigTree& after) {
    std::vector<Edit> edits;
    // The last of a key given twice is the one read: that one is rewritten.
    std::map<std::pair<std::string, std::string>, size_t> read;
    for (size_t i = 0; i < layout.keys.size(); ++i)
        read[{layout.keys[i].application, layout.keys[i].key}] = i;
    for (size_t i = 0; i < layout.keys.size(); ++i) {
        const TextKeySpan& span = layout.keys[i];
        if (!after.contains(span.application)) continue;  // goes with its blocks
        const ConfigValue* now = Find(after, span.application, span.key);
        if (now == nullptr) {
            edits.push_back({span.begin, span.end, ""});
            continue;
        }
        if (read[{span.application, span.key}] != i) continue;
        const ConfigValue* was = Find(before, span.application, span.key);
        // A presentation the format file changed counts too: the file shows keys its way.
        if (was != nullptr && was->bytes == now->bytes && was->presentation == now->presentation &&
            was->width == now->width)
            continue;
        std::string rendered;
        AppendTextKey(rendered, span.key, *now, false);
        edits.push_back(
            {span.begin, span.end, Reindented(rendered, IndentAt(original, span.begin))});
    }
    std::map<std::string, size_t, std::less<>> lastBlock;
    for (size_t i = 0; i < layout.blocks.size(); ++i) {
        const TextBlockSpan& block = layout.blocks[i];
        if (!after.contains(block.application)) {
            edits.push_back({block.begin, block.end, ""});
        } else {
            lastBlock[block.application] = i;
        }
    }
    std::string appended;
    for (const auto& [application, keys] : after) {
        auto old = before.find(application);
        std::string added;
        for (const auto& [name, value] : keys)
            if (old == before.end() || !old->second.contains(name))
                AppendTextKey(added, name, value, true);
        auto block = lastBlock.find(application);
        if (block == lastBlock.end()) {
            appended += "[" + application + "]\r\n" + added + "[/" + application + "]\r\n";
        } else if (!added.empty()) {
            edits.push_back({layout.blocks[block->second].insert,
                             layout.blocks[block->second].insert, std::move(added)});
        }
    }
    if (!appended.empty()) edits.push_back({layout.tail, layout.tail, std::move(appended)});

    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::string out;
    out.reserve(original.size() + original.size() / 8);
    size_t position = 0;
    for (Edit& edit : edits) {
        if (edit.begin < position) continue;  // never happens with a layout of original
        out.append(original.substr(position, edit.begin - position));
        // Text put after a last line without its line end starts a line of its own.
        if (!edit.text.empty() && !out.empty() && out.back() != '\n')
            out += layout.crlf ? "\r\n" : "\n";
        out += WithLineEnds(std::move(edit.text), layout.crlf);
        position = edit.end;
    }
    out.append(original.substr(position));
    return out;
}

}  // namespace

std::string EditTextFile(std::string_view original, const ConfigTree& before,
                         const ConfigTree& after, TextLayout& layout) {
    std::string edited = Edited(original, layout, before, after);
    ConfigTree check;
    std::string reason;
    std::vector<UnplacedLine> unplaced;
    TextLayout editedLayout;
    if (LoadTextFile(edited, check, reason, &unplaced, &editedLayout) && unplaced.empty() &&
        ReadsBackAs(check, after)) {
        layout = std::move(editedLayout);
        return edited;
    }
    // A hand-written file the edit could not follow: the whole file, as the tree says.
    std::string whole = RenderTextFile(after);
    layout = TextLayout{};
    check.clear();
    (void)LoadTextFile(whole, check, reason, nullptr, &layout);
    return whole;
}

std::vector<std::string> DuplicateKeyLines(const TextLayout& layout) {
    std::map<std::pair<std::string, std::string>, std::vector<size_t>> lines;
    for (const TextKeySpan& span : layout.keys)
        lines[{span.application, span.key}].push_back(span.line);
    std::vector<std::pair<size_t, std::string>> found;
    for (const auto& [name, numbers] : lines) {
        if (numbers.size() < 2) continue;
        std::string again;
        for (size_t i = 1; i < numbers.size(); ++i)
            again += (i > 1 ? ", " : "") + std::to_string(numbers[i]);
        found.emplace_back(numbers.front(), "line " + std::to_string(numbers.front()) + ": [" +
                                                name.first + "] " + name.second +
                                                " is given again on line " + again +
                                                "; the last one is used");
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> texts;
    for (auto& [line, text] : found) texts.push_back(std::move(text));
    return texts;
}

}  // namespace vorna
