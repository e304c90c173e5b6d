// Random configuration trees for the round-trip tests of both store forms: names that the
// text form can carry, and values of every shape the writer picks a presentation for.
#pragma once

#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "config/config_tree.h"

namespace vorna::test {

class RandomTreeMaker {
  public:
    explicit RandomTreeMaker(uint32_t seed) : random_(seed) {}

    ConfigTree Tree() {
        ConfigTree tree;
        int applications = Between(0, 6);
        for (int a = 0; a < applications; ++a) {
            ConfigKeys& keys = tree[Name(40)];
            int count = Between(0, 12);
            for (int k = 0; k < count; ++k) {
                ConfigValue value;
                value.bytes = Value();
                MaybeSetNumbers(value);
                keys[Name(128)] = std::move(value);
            }
        }
        return tree;
    }

    // A name the text form reads back: no "=", "]" or control bytes, not beginning
    // with "[", "/", a space or a comment mark ("#", ";"); some bytes above 7E hex.
    std::string Name(int longest) {
        std::string name;
        int length = Between(1, Between(0, 3) == 0 ? longest : 12);
        for (int i = 0; i < length; ++i) {
            char c;
            do {
                c = Between(0, 15) == 0 ? static_cast<char>(Between(0x80, 0xFF))
                                        : static_cast<char>(Between(0x20, 0x7E));
            } while (c == '=' || c == ']' ||
                     (i == 0 && (c == '[' || c == '/' || c == ' ' || c == '#' || c == ';')));
            name.push_back(c);
        }
        return name;
    }

    std::string Value() {
        switch (Between(0, 9)) {
            case 0:
                return "";
            case 1:
                return Bytes(Between(1, 4));
            case 2:
                return Printable(Between(5, 200));
            case 3:
                return Printable(Between(4, 130)) + std::string(1, '\0');
            case 4: {
                std::string list;
                int lines = Between(1, 20);
                for (int i = 0; i < lines; ++i)
                    list += Printable(Between(1, 50)) + std::string(1, '\0');
                return list + std::string(1, '\0');
            }
            case 5:
                return Bytes(Between(5, 400));
            case 6:  // text with both quotes close together, long enough to be cut
                return QuoteHeavy(Between(5, 190));
            case 7:  // almost text: one byte that is not
                return Printable(Between(5, 80)) + "\n" + Printable(Between(1, 10));
            case 8:  // text that looks like numbers to the reader
                return NumberLike(Between(5, 30));
            default:
                return Bytes(Between(5, 40)) + std::string(2, '\0');
        }
    }

    // Explicit number widths that cut the value into whole elements read back as well.
    void MaybeSetNumbers(ConfigValue& value) {
        if (value.bytes.empty() || Between(0, 5) != 0) return;
        static const uint32_t kWidths[] = {1, 2, 3, 4, 8, 16, 64};
        uint32_t width = kWidths[Between(0, 6)];
        if (value.bytes.size() % width != 0) return;
        value.presentation = Presentation::Numbers;
        value.width = width;
    }

    std::string Bytes(int length) {
        std::string bytes;
        for (int i = 0; i < length; ++i) bytes.push_back(static_cast<char>(Between(0, 255)));
        return bytes;
    }

    std::string Printable(int length) {
        static const std::string kLikely = "  ''\"\"++00((9)=[]/";
        std::string text;
        for (int i = 0; i < length; ++i) {
            text.push_back(Between(0, 4) == 0
                               ? kLikely[Between(0, static_cast<int>(kLikely.size()) - 1)]
                               : static_cast<char>(Between(0x20, 0x7E)));
        }
        return text;
    }

    std::string NumberLike(int length) {
        static const std::string kStarts[] = {"", "(", "(X)", "(2)", "()"};
        static const std::string kChars = "0123456789    +";
        std::string text = kStarts[Between(0, 4)];
        while (static_cast<int>(text.size()) < length) {
            text.push_back(kChars[Between(0, static_cast<int>(kChars.size()) - 1)]);
        }
        return text;
    }

    std::string QuoteHeavy(int length) {
        static const std::string kChars = "ab '\" +0(";
        std::string text;
        for (int i = 0; i < length; ++i)
            text.push_back(kChars[Between(0, static_cast<int>(kChars.size()) - 1)]);
        return text;
    }

    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

  private:
    std::mt19937 random_;
};

// The first difference between two trees, or empty when they hold the same names and
// bytes.
inline std::string TreeDifference(const ConfigTree& expected, const ConfigTree& actual) {
    std::ostringstream out;
    for (const auto& [application, keys] : expected) {
        auto app = actual.find(application);
        if (app == actual.end()) return "application [" + application + "] is missing";
        for (const auto& [name, value] : keys) {
            auto key = app->second.find(name);
            if (key == app->second.end())
                return "key [" + application + "] " + name + " is missing";
            if (key->second.bytes != value.bytes) {
                out << "key [" << application << "] " << name << ": " << value.bytes.size()
                    << " bytes written, " << key->second.bytes.size() << " read back";
                return out.str();
            }
        }
        if (app->second.size() != keys.size())
            return "application [" + application + "] has extra keys";
    }
    if (actual.size() != expected.size()) return "extra applications";
    return "";
}

}  // namespace vorna::test
