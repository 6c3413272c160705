// Writes the bash completion of quillmere-cli to standard output, made from the program's own
// flag table: every flag the program takes completes, and none it does not. A flag's value
// completes by the name of its argument: FILE a file name, DEVICE a serial port that
// `quillmere-cli --list-ports` shows, RATE one of the line rates; any other value (HOST:PORT, a
// NAME, a number) is the operator's to type. The firmware, the one argument that is not a flag,
// is a file name.
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "link/serial_names.h"

namespace {

// The flags whose argument is `argument`, as a case pattern ("--fleet|--journal"); "" if none.
std::string FlagsTaking(const std::string& argument) {
    std::string pattern;
    for (const quill::cli::Flag& flag : quill::cli::FlagTable()) {
        if (flag.argument == argument) {
            pattern += (pattern.empty() ? "" : "|") + flag.spelling;
        }
    }
    return pattern;
}

// The flags whose argument is none of the ones completed here.
std::string FlagsTakingOtherValues() {
    std::string pattern;
    for (const quill::cli::Flag& flag : quill::cli::FlagTable()) {
        if (!flag.argument.empty() && flag.argument != "FILE" && flag.argument != "DEVICE" &&
            flag.argument != "RATE") {
            pattern += (pattern.empty() ? "" : "|") + flag.spelling;
        }
    }
    return pattern;
}

}  // namespace

int main() {
    std::string flags;
    for (const quill::cli::Flag& flag : quill::cli::FlagTable()) {
        if (!flags.empty()) {
            flags += ' ';
        }
        flags += flag.spelling;
    }
    std::string rates;
    for (const int rate : quill::kSerialBaudRates) {
        if (!rates.empty()) {
            rates += ' ';
        }
        rates += std::to_string(rate);
    }
    std::string text =
        "# bash completion for quillmere-cli                               -*- shell-script -*-\n"
        "# Made at build time from the program's flag table (packaging/completion.cpp).\n"
        "\n"
        "# The serial ports the program itself lists: each one's device and the path it\n"
        "# prefers (its /dev/serial/by-id link where it has one).\n"
        "_quillmere_cli_ports()\n"
        "{\n"
        "    \"$1\" --list-ports --json 2>/dev/null |\n"
        "        grep -Eo '\"(device|path)\":\"[^\"]*\"' | sed 's/^\"[a-z]*\":\"//; s/\"$//' |\n"
        "        sort -u\n"
        "}\n"
        "\n"
        "_quillmere_cli()\n"
        "{\n"
        "    local cur prev words cword split\n"
        "    _init_completion -s || return\n"
        "\n"
        "    case $prev in\n";
    auto branch = [&](const std::string& pattern, const std::string& body) {
        if (!pattern.empty()) {
            text += "        " + pattern + ")\n            " + body + "\n            return\n" +
                    "            ;;\n";
        }
    };
    branch(FlagsTaking("FILE"), "_filedir");
    branch(FlagsTaking("DEVICE"),
           "COMPREPLY=($(compgen -W \"$(_quillmere_cli_ports \"$1\")\" -- \"$cur\"))");
    branch(FlagsTaking("RATE"), "COMPREPLY=($(compgen -W '" + rates + "' -- \"$cur\"))");
    branch(FlagsTakingOtherValues(), ":");
    text +=
        "    esac\n"
        "    $split && return\n"
        "\n"
        "    if [[ $cur == -* ]]; then\n"
        "        COMPREPLY=($(compgen -W '" +
        flags +
        "' -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    _filedir\n"
        "} &&\n"
        "    complete -F _quillmere_cli quillmere-cli\n"
        "\n"
        "# ex: filetype=sh\n";
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
