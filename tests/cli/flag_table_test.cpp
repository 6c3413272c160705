// The flag table against what the operator reads: the help block of docs/cli.md gives every
// flag of the table, in its order, with its value and its text; the man page's OPTIONS give
// every flag with its value; the examples in docs/cli.md name only flags of the table.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"

namespace quill::cli {
namespace {

std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/" + relative);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct Entry {
    std::string spelling;
    std::string argument;
    std::string help;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << '"' << e.spelling << "\" \"" << e.argument << "\" \"" << e.help << '"';
}

std::vector<Entry> TableEntries() {
    std::vector<Entry> entries;
    for (const Flag& flag : FlagTable()) {
        entries.push_back({flag.spelling, flag.argument, flag.help});
    }
    return entries;
}

// "--tcp HOST:PORT" into its spelling and its value's name.
std::pair<std::string, std::string> SplitHead(std::string head) {
    while (!head.empty() && head.back() == ' ') {
        head.pop_back();
    }
    const std::size_t space = head.find(' ');
    if (space == std::string::npos) {
        return {head, ""};
    }
    return {head.substr(0, space), head.substr(space + 1)};
}

// The flag entries of the help block after "## Help": a line "  --FLAG [VALUE]   text" and the
// lines below it indented to the text's column.
std::vector<Entry> HelpBlockEntries(const std::string& doc) {
    constexpr std::size_t kColumn = 24;
    const std::size_t section = doc.find("\n## Help");
    const std::size_t open = doc.find("```\n", section);
    const std::size_t close = doc.find("\n```", open + 4);
    if (section == std::string::npos || open == std::string::npos || close == std::string::npos) {
        return {};
    }
    std::vector<Entry> entries;
    bool inEntry = false;
    for (const std::string& line : Lines(doc.substr(open + 4, close - (open + 4)))) {
        if (line.rfind("  --", 0) == 0 && line.size() > kColumn) {
            const auto [spelling, argument] = SplitHead(line.substr(2, kColumn - 2));
            entries.push_back({spelling, argument, line.substr(kColumn)});
            inEntry = true;
        } else if (inEntry && line.rfind(std::string(kColumn, ' '), 0) == 0) {
            entries.back().help.append(1, '\n').append(line, kColumn);
        } else {
            inEntry = false;
        }
    }
    return entries;
}

TEST(FlagTable, DocsHelpBlockListsEveryFlagAsTheTableHasIt) {
    const std::string doc = ReadSource("docs/cli.md");
    ASSERT_FALSE(doc.empty()) << "docs/cli.md is missing";
    EXPECT_EQ(HelpBlockEntries(doc), TableEntries());
}

// ".TP" then ".B \-\-json" or ".BI \-\-tcp " HOST:PORT"" in the OPTIONS section.
std::set<std::pair<std::string, std::string>> ManPageFlags(const std::string& page) {
    std::set<std::pair<std::string, std::string>> flags;
    bool options = false;
    bool afterTp = false;
    for (std::string line : Lines(page)) {
        if (line.rfind(".SH ", 0) == 0) {
            options = line == ".SH OPTIONS";
            continue;
        }
        if (!options) {
            continue;
        }
        if (line == ".TP") {
            afterTp = true;
            continue;
        }
        const bool head =
            afterTp && (line.rfind(".B \\-\\-", 0) == 0 || line.rfind(".BI \\-\\-", 0) == 0);
        afterTp = false;
        if (!head) {
            continue;
        }
        std::string plain;  // the line with the roff escape "\\-" read as "-"
        for (std::size_t at = 0; at < line.size(); ++at) {
            const bool escape = line.compare(at, 2, "\\-") == 0;
            plain.push_back(escape ? '-' : line[at]);
            at += escape ? 1 : 0;
        }
        line = std::move(plain);
        line = line.substr(line.find(' ') + 1);
        std::string argument;
        if (const std::size_t quote = line.find(" \" "); quote != std::string::npos) {
            argument = line.substr(quote + 3, line.rfind('"') - (quote + 3));
            line.resize(quote);
        }
        flags.emplace(line, argument);
    }
    return flags;
}

TEST(FlagTable, ManPageOptionsListEveryFlagWithItsValue) {
    const std::string page = ReadSource("packaging/man/quillmere-cli.1");
    ASSERT_FALSE(page.empty()) << "packaging/man/quillmere-cli.1 is missing";
    std::set<std::pair<std::string, std::string>> table;
    for (const Flag& flag : FlagTable()) {
        table.emplace(flag.spelling, flag.argument);
    }
    EXPECT_EQ(ManPageFlags(page), table);
}

// The rows of "## Flags, with examples" begin "| `--flag VALUE` |".
TEST(FlagTable, DocsExamplesNameOnlyFlagsOfTheTable) {
    const std::string doc = ReadSource("docs/cli.md");
    std::set<std::pair<std::string, std::string>> table;
    for (const Flag& flag : FlagTable()) {
        table.emplace(flag.spelling, flag.argument);
    }
    const std::size_t section = doc.find("\n## Flags, with examples");
    ASSERT_NE(section, std::string::npos);
    int rows = 0;
    for (const std::string& line : Lines(doc.substr(section))) {
        if (line.rfind("| `--", 0) != 0) {
            continue;
        }
        const std::size_t end = line.find('`', 3);
        ASSERT_NE(end, std::string::npos) << line;
        const auto flag = SplitHead(line.substr(3, end - 3));
        EXPECT_TRUE(table.count(flag) == 1) << flag.first << " " << flag.second;
        ++rows;
    }
    EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace quill::cli
