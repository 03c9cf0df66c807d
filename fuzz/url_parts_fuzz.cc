// The pieces of an element: percent-decoding in both forms, option lists with
// and without a set of accepted options, and the element parser with its masked
// form.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "configurl/element_url.h"
#include "configurl/options.h"
#include "configurl/percent_encoding.h"
#include "support/fuzz_input.h"
#include "support/secrets.h"

namespace korvel::fuzz {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr std::array<configurl::OptionSpec, 3> kSpecs{{
    {"sni", "SNI"},
    {"certname", "certname"},
    {"len", "len"},
}};

// Puts one text through each parser and checks relations between the results instead of fixed
// answers, since any bytes may arrive.
void fuzzParts(std::string_view text) {
  for (bool plus : {false, true}) {
    auto decoded = configurl::PercentDecode(text, plus);
    // An escape turns three bytes into one and a '+' into one space, so the output can at most
    // match the input's length.
    if (decoded.ok() && decoded->size() > text.size()) fail("decoding made the text longer");
    bool plain = text.find('%') == std::string_view::npos &&
                 (!plus || text.find('+') == std::string_view::npos);
    // '+' counts as an escape in the `plus` form alone: "a+b" must come back unchanged in the
    // other.
    if (plain && (!decoded.ok() || *decoded != text)) fail("a text without escapes changed");
  }

  auto pairs = configurl::ParseOptionPairs(text);
  auto options = configurl::ReadOptions(text, kSpecs);
  // Checked one way: ReadOptions may refuse a list that parses, for instance over an unknown name.
  if (options.ok() && !pairs.ok()) fail("options read from a list that does not parse");
  if (options.ok()) {
    for (const auto& [name, value] : *options) {
      bool known = false;
      for (const auto& spec : kSpecs) known = known || spec.Name == name;
      if (!known) fail("an option that is not accepted");
    }
  }

  // Taken from the raw text, so the check does not depend on the parser it judges.
  const std::vector<std::string> secrets = SecretsOf(text);
  auto url = configurl::ParseElementURL(text);
  if (url.ok()) {
    CheckNoSecret("the masked element", url->Redacted(), secrets);
  } else {
    // The failure path is checked as well, because an error message may quote its input.
    CheckNoSecret("the element parse error", url.error().Message(), secrets);
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzParts(korvel::fuzz::AsText({data, size}));
  return 0;
}
