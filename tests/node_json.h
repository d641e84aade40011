// The value of a key in a node's JSON report, as text: enough for the tests,
// whose keys are unique in a report.
#pragma once

#include <string>

inline std::string JsonField(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    if (at == std::string::npos) {
        return "<missing " + key + ">";
    }
    const size_t from = at + k.size();
    return json.substr(from, json.find_first_of(",}", from) - from);
}
