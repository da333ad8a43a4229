// Secrets (the API key, a password inside the service's address) that must never
// reach a message, a child process's environment or a file. The model client
// registers them; whoever builds a message from outside text passes it through
// redact().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace droidlens::secrets {

// Keys shorter than this are placeholders that local services accept ("EMPTY",
// "ollama", "lm-studio", "local"), not secrets: hiding them would only mangle
// ordinary words ("localhost" shown as "***host", PATH dropped from a child's
// environment because it contains "local").
inline constexpr std::size_t kMinSecretLength = 8;

// Registers a secret. Texts shorter than kMinSecretLength are ignored.
void add(const std::string& secret);

// True when `text` contains a registered secret.
bool appears_in(std::string_view text);

// `text` with every registered secret, and the user-information part of every URL
// ("https://user:pass@host" -> "https://***@host"), replaced by "***".
std::string redact(std::string text);

// The password (or, without a colon, the user name) inside a URL's user-information
// part, or "" when it has none.
std::string url_credentials(std::string_view url);

}  // namespace droidlens::secrets
