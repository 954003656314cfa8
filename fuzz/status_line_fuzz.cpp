// The status line of "lxc list -c s4 --format csv": whatever the client
// prints, the state is the text before the first comma and the address is
// one word of the second field, with no white space and no quote in it (it
// ends up in the web server's configuration and in Kamailio's tables).
#include <string>
#include <string_view>

#include "common/lxd/lxd_output.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

// The address as the client's output defines it: the first word of the
// second field (white space being Unicode's), with the CSV quote that opens
// a quoted field, and the one that closes it, left out.
std::string ExpectedAddress(std::string_view second) {
  if (second.size() <= 1) {
    return "";
  }
  if (second.front() == '"') {
    second.remove_prefix(1);
  }
  auto words = zarn::fuzz::Words(second);
  if (words.empty()) {
    return "";
  }
  std::string address = words.front();
  if (!address.empty() && address.back() == '"') {
    address.pop_back();
  }
  // A quote left inside the word: no address.
  if (address.find('"') != std::string::npos) {
    return "";
  }
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(zarn::fuzz::AsText(data, size));
  auto status = zarn::ParseStatusLine(output);

  size_t comma = output.find(',');
  if (comma == std::string::npos) {
    CHECK(!status && status.error().message == "container not found",
          "no comma in {} must mean no container", Show(output));
    return 0;
  }
  CHECK(status.has_value(), "ParseStatusLine({}) failed: {}", Show(output), status.error().message);
  CHECK(status->state == output.substr(0, comma), "state {} of {}", Show(status->state),
        Show(output));

  const std::string& address = status->address;
  CHECK(!zarn::fuzz::HasUnicodeSpace(address) && address.find('"') == std::string::npos,
        "address {} from {} holds white space or a quote", Show(address), Show(output));

  size_t end = output.find(',', comma + 1);
  std::string_view second = std::string_view(output).substr(
      comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
  CHECK(second.find(address) != std::string_view::npos, "address {} is not in the field {}",
        Show(address), Show(second));
  std::string expected = ExpectedAddress(second);
  CHECK(address == expected, "address {} from {}, expected {}", Show(address), Show(output),
        Show(expected));
  return 0;
}
