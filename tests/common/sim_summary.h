// Reading the simulator's summary line:
//   session N: accepted|refused reason=WORD requested=LEN bytes=B ... sha256=HEX
// into fields: "session" (N), "verdict" (accepted or refused) and one entry per key=value word.
// A line that does not start with "session" gives no fields.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace quill::testkit {

inline std::map<std::string, std::string> ParseSimSummary(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "session") {
        return fields;
    }
    words >> word;
    fields["session"] = word.substr(0, word.size() - 1);
    words >> fields["verdict"];
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) {
            fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return fields;
}

}  // namespace quill::testkit
