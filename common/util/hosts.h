// Renaming a host in the text of an /etc/hosts file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

// One host name with old_name replaced where it is the whole name or the
// first label of a dotted name (old_name.example.net); any other name, and
// every name when old_name is empty, is returned as it is.
std::string RenameHost(std::string_view name, std::string_view old_name, std::string_view new_name);

// The blank-separated words of `text` from the word numbered `first_host`
// on (0 for all) renamed with RenameHost; the other words and every blank
// stay as they were.
std::string RenameHostWords(std::string_view text, size_t first_host, std::string_view old_name,
                            std::string_view new_name);

// Replaces old_name where it stands as a whole host name or as the first
// label of a dotted name (old_name.example.net) in the host-name fields of
// each line; addresses, comments and every other byte stay as they were, so
// renaming "lo" leaves "localhost" and "lo-backup" alone.
std::string RenameHostInHosts(std::string_view content, std::string_view old_name,
                              std::string_view new_name);

}  // namespace zarn
