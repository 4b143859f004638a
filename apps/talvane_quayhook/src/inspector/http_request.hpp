#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvane::quayhook {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request read from the inspector port.
struct HttpRequest {
    std::string method;    // first token of the request line, as sent
    std::string path;      // second token up to the first "?"
    std::string query;     // after the first "?", not decoded; empty without one
    HeaderPairs headers;   // every header line with a colon, in order, case and duplicates kept
    std::string body;      // bytes received after the blank line
};

}  // namespace talvane::quayhook
