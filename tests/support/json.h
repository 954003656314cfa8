// JSON in the tests is nlohmann::json; these helpers cover what the stand-in
// programs (the LXD client simulator) keep in their state and log files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarn::testing {

using Json = nlohmann::json;

// The value of a whole JSON text; nullopt when the text is not valid JSON.
std::optional<Json> ParseJson(std::string_view text);

// A JSON string literal for `text` (quotes included), for building JSON in
// tests.
std::string JsonQuote(std::string_view text);

// The simulator keeps raw bytes (file contents, arguments) as the characters
// U+0000..U+00FF of the same numbers; these are the bytes again.
std::string Latin1Bytes(std::string_view utf8);

}  // namespace zarn::testing
