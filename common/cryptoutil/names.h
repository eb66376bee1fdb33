// TLS cipher-suite names and their registry identifiers, and the default
// suite list. Built once by Init() at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qirna::cryptoutil {

// Module start-up: builds the name table, then the default list. Runs once,
// however often it is called.
void Init();

// Name (exact text) to identifier. Empty before Init().
const std::unordered_map<std::string, std::uint16_t>& names();

// The identifier of a suite by its exact name; none for an unknown name.
std::optional<std::uint16_t> Lookup(std::string_view name);

// The preferred suites, strongest first: AES-256-GCM, ChaCha20-Poly1305,
// AES-128-GCM, each with ECDSA before RSA. Empty before Init().
std::span<const std::uint16_t> DEFAULT_CIPHERS();

}  // namespace qirna::cryptoutil
